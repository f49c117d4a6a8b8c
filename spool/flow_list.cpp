// Flow lists: reading their lines, marking them, and the actions after a
// confirmed send.
#include "spool/flow_list.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"

namespace mavex::spool {

namespace {

constexpr size_t line_max = flo_line_max;  // 259 characters

// Reads one whole line, however long, keeping at most line_max characters;
// *complete tells whether it ended with "\n". false at the end of the
// stream. The stream's buffer is the block read: the characters are taken
// from it without locking it for each one.
bool next_line(FILE* f, flo_line* line, int64_t* offset, bool* complete)
{
    line->text.clear();
    line->start = *offset;
    flockfile(f);
    int c = getc_unlocked(f);
    for (; c != EOF; c = getc_unlocked(f)) {
        ++*offset;
        if (c == '\n') break;
        if (line->text.size() < line_max + 1) line->text += char(c);
    }
    funlockfile(f);
    *complete = c != EOF;
    if (c == EOF && *offset == line->start) return false;
    trim_flo_line(line);
    return true;
}

// A mark is one byte written in place, no change to the list's lines, so
// the list keeps its time: a last line without "\n" is then judged by the
// writer's last write, settled or not, and does not wait again after every
// mark (a hand-written list is sent whole). A write of another program
// racing with this one shows in the size afterwards, and then the time is
// made fresh again; one after it sets the time itself. Where we may not
// set the time (another owner), the mark's time stays.
void keep_list_time(int fd, const struct stat& before)
{
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != before.st_dev || now.st_ino != before.st_ino ||
        now.st_size != before.st_size)
        return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
    if (futimens(fd, times) != 0) return;
    if (fstat(fd, &now) != 0 || now.st_size != before.st_size) futimens(fd, nullptr);
}

bool names_file(const flo_line& line, const char* file)
{
    if (line.too_long || line.text.empty()) return false;
    const std::string& t = line.text;
    if (t == file) return true;
    return (t[0] == '^' || t[0] == '#') && strcmp(t.c_str() + 1, file) == 0;
}

void delete_file(const flow_session& session, const char* path)
{
    if (unlink(path) == 0) {
        core::log_msg(core::LOG_DEBUG, "unlinked `%s'", path);
        return;
    }
    if (chmod(path, 0600) != 0) return;
    if (core::unlink_logged(path) == 0) return;
    core::log_msg(core::LOG_DEBUG, "adding file `%s' to not-to-send list", path);
    session.nosend->emplace_back(path);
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

// The same mark through the list's descriptor: one write in place.
void mark_line_at(int fd, const char* list, int64_t start)
{
    ssize_t n;
    do n = pwrite(fd, "~", 1, start);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        core::log_msg(core::LOG_ERROR, "remove_from_spool: fputc(%s): %s", list,
                      platform::error_text(n < 0 ? errno : EIO).c_str());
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

// What a whole reading of a list found: the lines naming the file, whether
// every other line is marked, and how many bytes the list held.
struct list_scan {
    std::vector<int64_t> to_mark;
    bool all_marked = true;
    int64_t bytes = 0;
};

// Reads the whole list (file nullptr: no file to mark), and the index of
// the list afresh on the way.
list_scan scan_whole(int fd, const struct stat& st, const char* file, flo_list_index* index)
{
    list_scan r;
    index->reset(st);
    flo_line_reader reader(fd, 0);
    flo_line line;
    bool complete = false;
    while (reader.next(&line, &complete)) {
        if (complete)
            index->add(line, reader.offset());
        else
            index->add_tail(line);
        if (line.text.empty()) continue;
        // A last line still being written is not marked, and keeps the list.
        if (file && names_file(line, file) && (complete || flo_list_settled(st)))
            r.to_mark.push_back(line.start);
        else if (line.text[0] != '~')
            r.all_marked = false;
    }
    r.bytes = reader.offset();
    return r;
}

// The lines of file found through the index, each checked in the list
// itself; false when one no longer names the file (another program
// rewrote the list) or none is known: the list is then read whole.
bool marks_from_index(int fd, const struct stat& st, const char* file, flo_list_index* index,
                      std::vector<int64_t>* to_mark)
{
    index->catch_up(fd, st);
    std::vector<int64_t> starts = index->lines_naming(file);
    const flo_line* tail = index->tail();
    if (tail && names_file(*tail, file) && flo_list_settled(st)) starts.push_back(tail->start);
    if (starts.empty()) return false;
    for (int64_t start : starts) {
        flo_line_reader reader(fd, start, 512);
        flo_line line;
        bool complete = false;
        if (!reader.next(&line, &complete) || !names_file(line, file)) return false;
    }
    *to_mark = std::move(starts);
    return true;
}

// Once no other open file of the deleted list is left, nothing can be
// appended to it any more: none can be opened by name. A write lease is
// granted only then. Only a list with no other name is leased, so that no
// one can open it meanwhile and break the lease. false when that cannot be
// known (no leases on this file system or for this owner, or the file is
// held open for seconds): then a short grace instead.
bool writers_gone(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_nlink == 0) {
        constexpr int tries = 200;  // 10 ms apart: 2 s
        for (int i = 0; i < tries; ++i) {
            if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
                fcntl(fd, F_SETLEASE, F_UNLCK);
                return true;
            }
            if (errno != EAGAIN && errno != EBUSY && errno != EINTR) break;
            usleep(10000);
        }
    }
    usleep(10000);
    return false;
}

// Lines a tosser appended to the list after we had read it, while it was
// being deleted: they go to the end of the list under its name (a new
// list, or the one the tosser began meanwhile).
void put_back(int fd, const char* list, int64_t from, int64_t to, mode_t mode)
{
    platform::fd_owner out(open(list, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode & 0777));
    if (!out) {
        core::log_msg(core::LOG_ERROR, "%s: %s: %lld bytes appended while it was deleted are lost", list,
                      platform::error_text(errno).c_str(), (long long)(to - from));
        return;
    }
    lock_list(out.get(), list);
    char buf[8192];
    for (int64_t at = from; at < to;) {
        ssize_t n = pread(fd, buf, size_t(std::min<int64_t>(sizeof buf, to - at)), at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || platform::write_all(out.get(), std::string_view(buf, size_t(n))) != 0) {
            core::log_msg(core::LOG_ERROR, "%s: %s: %lld bytes appended while it was deleted are lost", list,
                          platform::error_text(n < 0 ? errno : EIO).c_str(), (long long)(to - at));
            return;
        }
        at += n;
    }
    core::log_msg(core::LOG_NOTE, "%s: %lld bytes appended while it was deleted, put back", list,
                  (long long)(to - from));
}

// Deletes a list whose lines are all marked. A tosser that appends without
// locking may have opened the list before and write after the deletion:
// what it added past the bytes we read is put back under the list's name.
void delete_list(int fd, const char* list, int64_t bytes_read)
{
    if (core::unlink_logged(list) != 0) return;
    // A locking tosser waiting for us now finds the list gone.
    flock(fd, LOCK_UN);
    writers_gone(fd);
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > bytes_read)
        put_back(fd, list, bytes_read, st.st_size, st.st_mode);
}

}  // namespace

int read_flo_line(char* path, char* action, FILE* stream, int64_t* start, bool* held)
{
    if (held) *held = false;
    flo_line line;
    int64_t offset = ftello(stream);
    if (offset < 0) offset = 0;
    bool complete = false;
    while (next_line(stream, &line, &offset, &complete)) {
        const std::string& t = line.text;
        if (t.empty() || t[0] == '~') continue;
        if (!complete && !flo_list_settled(fileno(stream))) {
            // Perhaps half written: the list ends before it for now.
            fseeko(stream, line.start, SEEK_SET);
            if (held) *held = true;
            return FLO_END;
        }
        if (start) *start = line.start;
        *action = 0;
        if (line.too_long) {
            core::copy_bounded(path, t.substr(0, line_max).c_str(), line_max + 1);
            return FLO_TOO_LONG;
        }
        *action = t[0] == '#' ? 't' : t[0] == '^' ? 'd' : 0;
        const char* p = t.c_str() + (*action ? 1 : 0);
        if (!*p) continue;
        core::copy_bounded(path, p, line_max + 1);
        return FLO_PATH;
    }
    return FLO_END;
}

void mark_flo_line_at(FILE* stream, const char* list, int64_t start)
{
    int64_t pos = ftello(stream);
    struct stat before;
    bool known = fstat(fileno(stream), &before) == 0;
    mark_line(stream, list, start);
    if (known) keep_list_time(fileno(stream), before);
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

bool on_nosend_list(const std::vector<std::string>& nosend, const char* path)
{
    for (const std::string& p : nosend)
        if (p == path) return true;
    return false;
}

void sent_file_action(const flow_session& session, const char* path, char action)
{
    switch (action) {
    case 'd':
        delete_file(session, path);
        break;
    case 't':
        core::truncate_logged(path);
        break;
    case 's':
        session.after_success->emplace_back(path);
        break;
    default:
        break;
    }
}

namespace {

// The action on a confirmed file of a list, under its ftrans mapping when
// a line named it.
void act_on_listed_file(const flow_session& session, const char* file, char action, bool listed)
{
    std::optional<std::string> mapped;
    if (listed) mapped = ftrans_map(file, *session.ftrans);
    if (mapped) core::log_msg(core::LOG_DEBUG, "%s mapped to %s", file, mapped->c_str());
    sent_file_action(session, mapped ? mapped->c_str() : file, action);
}

}  // namespace

void remove_from_spool(const flow_session& session, const char* list, const char* file, char action)
{
    if (file) {
        core::log_msg(core::LOG_DEBUG, "removing from spool: %s", file);
        if (!*list) {
            sent_file_action(session, file, action);
            return;
        }
    } else {
        core::log_msg(core::LOG_DEBUG, "removing flo: %s", list);
        if (!*list) return;
    }
    platform::fd_owner fd(open(list, O_RDWR | O_CLOEXEC));
    if (!fd) {
        core::log_msg(core::LOG_DEBUG, "remove_from_spool: %s: %s", list,
                      platform::error_text(errno).c_str());
        session.indexes->erase(list);
        return;
    }
    bool locked = lock_list(fd.get(), list);
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) st = {};  // the index then reads the list afresh
    flo_list_index& index = (*session.indexes)[list];
    std::vector<int64_t> to_mark;
    list_scan whole;
    bool read_whole = !file || !marks_from_index(fd.get(), st, file, &index, &to_mark);
    if (read_whole) {
        whole = scan_whole(fd.get(), st, file, &index);
        to_mark = whole.to_mark;
    }
    if (file) act_on_listed_file(session, file, action, !to_mark.empty());
    for (int64_t start : to_mark) {
        mark_line_at(fd.get(), list, start);
        index.marked(start);
    }
    if (!to_mark.empty()) keep_list_time(fd.get(), st);
    if (!read_whole && index.unmarked() == 0) {
        // The index says the list is done: a whole reading decides, once.
        whole = scan_whole(fd.get(), st, nullptr, &index);
        read_whole = true;
    }
    bool all_marked = read_whole && whole.all_marked;
    bool open_list = session.reading && strcmp(session.reading_path, list) == 0;
    if (open_list) {
        // The list is being read: drop its read-ahead so it sees the marks.
        fseeko(session.reading, ftello(session.reading), SEEK_SET);
    } else if (all_marked && !locked) {
        core::log_msg(core::LOG_ERROR, "remove_from_spool: %s stays locked by another program, kept", list);
    } else if (all_marked && unchanged_since_read(fd.get(), list, whole.bytes)) {
        session.indexes->erase(list);
        delete_list(fd.get(), list, whole.bytes);
    }
}

}  // namespace mavex::spool
