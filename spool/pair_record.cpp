// The description of a partial pair and the record after its first line.
#include "spool/pair_record.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/partial_pairs.h"

namespace mavex::spool {

namespace {

constexpr std::size_t first_line_max = 339;
// A description of ours is a line and a few short ones; more is not read.
constexpr std::size_t description_bytes = 8192;
const char* const blanks = " \t\n\r";

std::string escaped(const std::string& text)
{
    return core::escape_chars(text.c_str(), core::ESC_CTRL | core::ESC_SPACE);
}

// The blank-separated words of one line.
std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> out;
    for (std::size_t at = 0;;) {
        at = line.find_first_not_of(blanks, at);
        if (at == std::string::npos) return out;
        std::size_t end = line.find_first_of(blanks, at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
}

// One line of the record; lines of other shapes are passed over.
void read_record_line(const std::string& line, pair_record* r)
{
    std::vector<std::string> w = words_of(line);
    if (w.empty()) return;
    if (w[0] == "data" && w.size() == 3) {
        r->has_data = true;
        r->dev = parse_u64(w[1]);
        r->ino = parse_u64(w[2]);
    } else if (w[0] == "confirmed" && w.size() == 4) {
        r->confirmed = true;
        r->confirmed_ns = std::int64_t(parse_u64(w[1]) & INT64_MAX);
        r->secure = w[2] == "1";
        r->inbound = core::unescape_chars(w[3].c_str());
    } else if (w[0] == "addrs") {
        r->addrs.assign(w.begin() + 1, w.end());
    } else if (w[0] == "hooked" && w.size() <= 2) {
        r->hooked = true;
        r->final_path = w.size() == 2 ? core::unescape_chars(w[1].c_str()) : std::string();
    }
}

void parse_description(const std::string& text, description* d)
{
    std::size_t end = text.find('\n');
    std::string first = text.substr(0, end);
    if (first.size() > first_line_max) first.resize(first_line_max);
    for (std::string& w : words_of(first)) {
        if (d->words == 4) break;
        d->word[d->words++] = std::move(w);
    }
    while (end != std::string::npos) {
        std::size_t next = text.find('\n', end + 1);
        // A last line without its line feed was cut by a crash: not taken.
        if (next == std::string::npos) break;
        read_record_line(text.substr(end + 1, next - end - 1), &d->record);
        end = next;
    }
}

bool read_all(int fd, std::string* text)
{
    char buf[description_bytes];
    std::size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += std::size_t(n);
    }
    text->assign(buf, got);
    return true;
}

}  // namespace

description_read read_description(const pair_paths& p, description* d)
{
    // Never waits (a FIFO put at the name would hold the open until a
    // writer came) and never follows a link.
    platform::fd_owner fd(::open(p.hr.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat st;
    if (!fd && errno == ELOOP) return description_read::foreign;
    // One we may not even open (another user's, in a sticky folder) is
    // nobody's record of ours either, and no reason to refuse a file.
    int err = errno;
    if (!fd && (err == EACCES || err == EPERM) && ::lstat(p.hr.c_str(), &st) == 0 &&
        !owned_as_partials(st.st_uid, p.dt.c_str()))
        return description_read::foreign;
    errno = err;
    if (!fd || ::fstat(fd.get(), &st) != 0) return description_read::unreadable;
    if (!S_ISREG(st.st_mode)) {
        errno = 0;
        return description_read::unreadable;
    }
    // Another user's description, or a second name of some file, is no
    // record of ours: whoever wrote it could name any file and any sender.
    if (st.st_nlink != 1 || !owned_as_partials(st.st_uid, p.dt.c_str())) return description_read::foreign;
    std::string text;
    if (!read_all(fd.get(), &text)) return description_read::unreadable;
    parse_description(text, d);
    return description_read::ours;
}

std::string description_text(const description& d)
{
    std::string text;
    for (int i = 0; i < d.words; ++i) text += (i > 0 ? " " : "") + d.word[i];
    text += "\n";
    const pair_record& r = d.record;
    char line[96];
    if (r.has_data) {
        std::snprintf(line, sizeof line, "data %" PRIu64 " %" PRIu64 "\n", r.dev, r.ino);
        text += line;
    }
    if (r.confirmed) {
        std::snprintf(line, sizeof line, "confirmed %" PRId64 " %d ", r.confirmed_ns, r.secure ? 1 : 0);
        text += line + escaped(r.inbound) + "\n";
        text += "addrs";
        for (const std::string& a : r.addrs) text += " " + a;
        text += "\n";
    }
    if (r.hooked) text += "hooked " + escaped(r.final_path) + "\n";
    return text;
}

int write_record(const pair_paths& p, const description& d)
{
    std::string temp = p.hr + ".XXXXXX";
    platform::fd_owner fd(::mkostemp(temp.data(), O_CLOEXEC));
    struct stat was;
    // The new description keeps the mode of the one it replaces.
    bool written = fd && platform::write_all(fd.get(), description_text(d)) == 0 &&
                   (::lstat(p.hr.c_str(), &was) != 0 || ::fchmod(fd.get(), was.st_mode & 0777) == 0) &&
                   ::fsync(fd.get()) == 0 && fd.reset() == 0 && ::rename(temp.c_str(), p.hr.c_str()) == 0;
    if (written) {
        core::sync_dir_of(p.hr.c_str());
        return 0;
    }
    int err = errno;
    if (fd || path_exists(temp)) ::unlink(temp.c_str());
    core::log_msg(core::LOG_ERROR, "cannot record the state of %s: %s", p.hr.c_str(),
                  platform::error_text(err).c_str());
    return -1;
}

}  // namespace mavex::spool
