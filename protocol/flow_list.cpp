// Flow lists: reading their lines, marking them, and the actions after a
// confirmed send.
#include "protocol/flow_list.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"

namespace mavex::protocol {

namespace {

constexpr size_t line_max = PATH_SIZE - 2;  // 259 characters

struct flo_line {
    std::string text;
    bool too_long = false;
    int64_t start = 0;  // offset of the line's first character
};

// Reads one whole line, however long, keeping at most line_max characters.
// false at the end of the stream.
bool next_line(FILE* f, flo_line* line, int64_t* offset)
{
    line->text.clear();
    line->too_long = false;
    line->start = *offset;
    int c = getc(f);
    if (c == EOF) return false;
    for (; c != EOF; c = getc(f)) {
        ++*offset;
        if (c == '\n') break;
        if (line->text.size() < line_max + 1) line->text += char(c);
    }
    while (!line->text.empty() && isspace(static_cast<unsigned char>(line->text.back())))
        line->text.pop_back();
    if (line->text.size() > line_max) line->too_long = true;
    return true;
}

bool names_file(const flo_line& line, const char* file)
{
    if (line.too_long) return false;
    const std::string& t = line.text;
    if (t == file) return true;
    return (t[0] == '^' || t[0] == '#') && strcmp(t.c_str() + 1, file) == 0;
}

void delete_file(session_state* s, const char* path)
{
    if (unlink(path) == 0) {
        core::log_msg(core::LOG_DEBUG, "unlinked `%s'", path);
        return;
    }
    if (chmod(path, 0600) != 0) return;
    if (core::unlink_logged(path) == 0) return;
    core::log_msg(core::LOG_DEBUG, "adding file `%s' to not-to-send list", path);
    s->nosend_list.emplace_back(path);
}

void mark_line(FILE* f, const char* list, int64_t start)
{
    if (fseeko(f, start, SEEK_SET) != 0) {
        core::log_msg(core::LOG_ERROR, "remove_from_spool: fseek(%s): %s", list,
                      platform::error_text(errno).c_str());
        return;
    }
    if (fputc('~', f) == EOF || fflush(f) != 0)
        core::log_msg(core::LOG_ERROR, "remove_from_spool: fputc(%s): %s", list,
                      platform::error_text(errno).c_str());
}

// An exclusive lock on a list while it is marked and perhaps deleted, so a
// tosser that locks the list to append waits until we are done and then
// finds the list gone (and starts a new one) instead of writing into a file
// we are about to delete. flock, not fcntl: a record lock belongs to the
// whole process and is dropped when any descriptor of the file is closed in
// any thread (the session's own reading stream of this list, another
// session), while a flock belongs to this one open file. false only when
// another holder keeps the lock for seconds: the list is then marked but
// kept. A file system without flock leaves the size check below alone.
bool lock_list(int fd, const char* list)
{
    constexpr int tries = 500;  // 10 ms apart: 5 s
    for (int i = 0; i < tries; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            core::log_msg(core::LOG_NOTE, "remove_from_spool: cannot lock %s: %s", list,
                          platform::error_text(errno).c_str());
            return true;
        }
        usleep(10000);
    }
    return false;
}

// A tosser that does not lock may still append between our reading and
// the deletion, or may have replaced the list: the list goes only when the
// name still leads to the file we read and it holds just the bytes we read.
bool unchanged_since_read(int fd, const char* list, int64_t bytes_read)
{
    struct stat ours, named;
    bool same = fstat(fd, &ours) == 0 && stat(list, &named) == 0 && ours.st_dev == named.st_dev &&
                ours.st_ino == named.st_ino && ours.st_size == bytes_read;
    if (!same)
        core::log_msg(core::LOG_NOTE, "%s changed while it was marked, kept for the next session", list);
    return same;
}

}  // namespace

int read_flo_line(char* path, char* action, FILE* stream, int64_t* start)
{
    flo_line line;
    int64_t offset = ftello(stream);
    if (offset < 0) offset = 0;
    while (next_line(stream, &line, &offset)) {
        const std::string& t = line.text;
        if (t.empty() || t[0] == '~') continue;
        if (start) *start = line.start;
        *action = 0;
        if (line.too_long) {
            core::copy_bounded(path, t.substr(0, line_max).c_str(), PATH_SIZE);
            return FLO_TOO_LONG;
        }
        *action = t[0] == '#' ? 't' : t[0] == '^' ? 'd' : 0;
        const char* p = t.c_str() + (*action ? 1 : 0);
        if (!*p) continue;
        core::copy_bounded(path, p, PATH_SIZE);
        return FLO_PATH;
    }
    return FLO_END;
}

void mark_flo_line_at(FILE* stream, const char* list, int64_t start)
{
    int64_t pos = ftello(stream);
    mark_line(stream, list, start);
    if (pos >= 0) fseeko(stream, pos, SEEK_SET);
}

bool open_error_passes(int error)
{
    // Out of descriptors or memory, an interrupted or refused call, a read
    // error of the disk: none of these says the file is bad. Everything else
    // (gone, no permission, a loop, a directory...) stays so until someone
    // mends the outbound, and calling again meanwhile would change nothing.
    static constexpr int passing[] = {EMFILE, ENFILE, ENOMEM, EIO, EINTR, EAGAIN, EWOULDBLOCK};
    for (int e : passing)
        if (error == e) return true;
    return false;
}

std::optional<std::string> ftrans_map(const char* path, const std::vector<core::ftrans_pair>& pairs)
{
    if (pairs.empty()) return std::nullopt;
    std::string text(path, strnlen(path, line_max));
    for (const core::ftrans_pair& p : pairs) {
        core::replace_all_icase(text, p.from.c_str(), p.to.c_str());
        if (text.size() > line_max) text.resize(line_max);
    }
    return text;
}

bool on_nosend_list(const session_state* s, const char* path)
{
    for (const std::string& p : s->nosend_list)
        if (p == path) return true;
    return false;
}

void sent_file_action(session_state* s, const char* path, char action)
{
    switch (action) {
    case 'd':
        delete_file(s, path);
        break;
    case 't':
        core::truncate_logged(path);
        break;
    case 's':
        killlist_add(s->kill_list, path, 's');
        break;
    default:
        break;
    }
}

void remove_from_spool(session_state* s, const char* list, const char* file, char action,
                       core::config_record* cfg)
{
    if (file) {
        core::log_msg(core::LOG_DEBUG, "removing from spool: %s", file);
        if (!*list) {
            sent_file_action(s, file, action);
            return;
        }
    } else {
        core::log_msg(core::LOG_DEBUG, "removing flo: %s", list);
        if (!*list) return;
    }
    platform::file_owner f(fopen(list, "r+be"));
    if (!f) {
        core::log_msg(core::LOG_DEBUG, "remove_from_spool: %s: %s", list,
                      platform::error_text(errno).c_str());
        return;
    }
    bool locked = lock_list(fileno(f.get()), list);
    std::vector<int64_t> to_mark;
    bool all_marked = true;
    flo_line line;
    int64_t offset = 0;
    while (next_line(f.get(), &line, &offset)) {
        if (line.text.empty()) continue;
        if (file && names_file(line, file))
            to_mark.push_back(line.start);
        else if (line.text[0] != '~')
            all_marked = false;
    }
    if (file) {
        std::optional<std::string> mapped;
        if (!to_mark.empty()) mapped = ftrans_map(file, cfg->ftrans_pairs);
        if (mapped) core::log_msg(core::LOG_DEBUG, "%s mapped to %s", file, mapped->c_str());
        sent_file_action(s, mapped ? mapped->c_str() : file, action);
    }
    for (int64_t start : to_mark) mark_line(f.get(), list, start);
    bool open_list = s->flo.fp && strcmp(s->flo.path, list) == 0;
    if (open_list) {
        // The list is being read: drop its read-ahead so it sees the marks.
        fseeko(s->flo.fp.get(), ftello(s->flo.fp.get()), SEEK_SET);
    } else if (all_marked && !locked) {
        core::log_msg(core::LOG_ERROR, "remove_from_spool: %s stays locked by another program, kept", list);
    } else if (all_marked && unchanged_since_read(fileno(f.get()), list, offset)) {
        core::unlink_logged(list);
    }
}

}  // namespace mavex::protocol
