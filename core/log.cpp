// The logger. One line: format, offer to the script's hook (no lock held),
// nolog test, console line, file line, and the end of the process for a
// fatal line. log_lock is taken briefly for each of the three shared steps
// (the file line only to take the open file: the line is appended after)
// and never across the hook, so the hook may take the configuration lock.
// A thread that holds (log_hold_begin) keeps its lines after the nolog
// test and writes them, with the time they were made, when it ends the hold.
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/options.h"
#include "core/script_hooks.h"
#include "core/sync.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "platform/thread.h"

namespace mavex::core {
namespace {

constexpr size_t LOG_TEXT_SIZE = 1024;  // a longer text is cut to 1023 characters
constexpr int OPEN_ATTEMPTS = 10;

// An open log file, and whether a line written to it may have been cut
// (a full disk, a size limit): the next line then starts with a line feed
// of its own, so it is not glued to the cut one.
struct log_file {
    explicit log_file(platform::fd_owner owned) : fd(std::move(owned)) {}
    platform::fd_owner fd;
    std::atomic<bool> line_cut{false};
};

// Logger settings; every access is under log_lock.
struct log_settings {
    int file_level = 1;
    int console_level = 1;
    std::string path;                        // empty: $MAVEX_LOG names the file
    std::shared_ptr<const mask_list> nolog;  // the masks of the configuration in force
    bool first_line = true;                  // an empty line separates runs in the file
    // The log file stays open between lines; it is opened again when its
    // path changes or the name no longer leads to it (moved or removed by
    // a log rotation), so every line still lands under the name. Lines are
    // written outside log_lock, each with one append: a line that is being
    // written keeps the file it took open.
    std::shared_ptr<log_file> file;
    std::string file_path;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
};

// The highest level any line is written at (either threshold), and
// whether a test sink sees every line: together with the hook row they
// let a line no one will see be dropped before it is formatted.
std::atomic<int> widest_level{1};
std::atomic<bool> sink_set{false};
// Copies of the two thresholds and whether nolog masks are set, read
// before log_lock: a line one of the steps will not write or drop does not
// queue behind the lines of every other session for that step.
std::atomic<int> file_level_now{1};
std::atomic<int> console_level_now{1};
std::atomic<bool> nolog_set{false};

using sink_fn = std::function<void(int, const std::string&)>;
struct sink_slot {
    std::mutex mutex;
    std::shared_ptr<const sink_fn> fn;  // under mutex
};

// Any thread may log until the process is gone: a session still running
// while exit() runs the static destructors (a signal in -i mode, a thread
// the exit handler gave up on) must not meet freed state. So the state is
// made on first use and never destroyed.
log_settings& settings()
{
    static log_settings* const state = new log_settings;
    return *state;
}

sink_slot& sink()
{
    static sink_slot* const slot = new sink_slot;
    return *slot;
}

// Set once the standard handles carry a session; kept apart from the
// settings, which log_setup replaces as a whole.
std::atomic<bool> console_closed{false};

// What one line is written to: the file open when it was taken, the
// path the file should be under and the identity it had when opened.
struct log_target {
    std::shared_ptr<log_file> file;
    std::string path;
    bool path_unchanged = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The open log file when it still is the file the path names.
bool still_open(const log_target& t)
{
    if (!t.file || !t.path_unchanged) return false;
    struct stat st;
    return ::stat(t.path.c_str(), &st) == 0 && st.st_dev == t.dev && st.st_ino == t.ino;
}

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char level_marker(int level) { return level >= 0 && level <= 3 ? "!?+-"[level] : ' '; }

// The thread number of log lines and script variables: the low 16 bits of
// the system thread id.
unsigned thread_number() { return static_cast<unsigned>(platform::thread_id() & 0xFFFFu); }

// The hook may rewrite the text in place and change the level; 0 drops it.
bool offer_to_hook(char* text, int* level)
{
    log_hook_fn fn = hook_find<log_hook_fn>(hook_id::on_log);
    return fn == nullptr || fn(text, LOG_TEXT_SIZE, level) != 0;
}

bool masked_out(const char* text)
{
    if (!nolog_set.load(std::memory_order_relaxed)) return false;
    guard g(&log_lock);
    const log_settings& set = settings();
    return set.nolog && mask_list_match(text, *set.nolog) != nullptr;
}

void pass_to_sink(int level, const char* text)
{
    std::shared_ptr<const sink_fn> fn;
    {
        sink_slot& slot = sink();
        std::lock_guard<std::mutex> g(slot.mutex);
        fn = slot.fn;
    }
    if (fn) (*fn)(level, text);
}

// Returns true when the console line was written.
bool write_console(int level, const std::tm& tm, unsigned tid, const char* text)
{
    // In -i mode the standard handles carry the session: never write there.
    if (console_closed.load(std::memory_order_relaxed)) return false;
    if (level > console_level_now.load(std::memory_order_relaxed)) return false;
    guard g(&log_lock);
    if (level > settings().console_level) return false;
    // Thirty blanks and a carriage return overwrite a progress line.
    std::fprintf(stderr, "%30.30s\r%c %02d:%02d [%u] %s%s", " ", level_marker(level), tm.tm_hour, tm.tm_min,
                 tid, text, level < 0 ? "" : "\n");
    std::fflush(stderr);
    return true;
}

// The log file the settings name, as open now; false when no file is
// named or the line's level is above the file's. Under log_lock.
bool take_target(const log_settings& set, int level, log_target* t)
{
    if (level > set.file_level) return false;
    const char* path = set.path.empty() ? std::getenv("MAVEX_LOG") : set.path.c_str();
    if (path == nullptr || *path == '\0') return false;
    t->file = set.file;
    t->path = path;
    t->path_unchanged = set.file_path == path;
    t->dev = set.file_dev;
    t->ino = set.file_ino;
    return true;
}

// Opens the file the target names in place of the one open, unless
// another thread did so meanwhile; false after reporting that it cannot be
// opened. Under log_lock.
bool reopen(log_settings& set, int level, log_target* t)
{
    log_target now;
    if (!take_target(set, level, &now)) return false;
    if (still_open(now)) {
        *t = now;
        return true;
    }
    set.file.reset();
    int err = 0;
    platform::fd_owner fd;
    for (int i = 0; i < OPEN_ATTEMPTS && !fd; ++i) {
        fd.reset(::open(now.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
        if (!fd) err = errno;
    }
    if (!fd) {
        std::fprintf(stderr, "Cannot open %s: %s!\n", now.path.c_str(), platform::error_text(err).c_str());
        return false;
    }
    struct stat st {};
    ::fstat(fd.get(), &st);
    set.file_path = now.path;
    set.file_dev = st.st_dev;
    set.file_ino = st.st_ino;
    set.file = std::make_shared<log_file>(std::move(fd));
    return take_target(set, level, t);
}

void write_file(int level, const std::tm& tm, unsigned tid, const char* text)
{
    if (level > file_level_now.load(std::memory_order_relaxed)) return;
    char line[LOG_TEXT_SIZE + 64];
    int len =
        std::snprintf(line + 1, sizeof line - 1, "%c %02d %s %02d:%02d:%02d [%u] %s\n", level_marker(level),
                      tm.tm_mday, month_names[tm.tm_mon % 12], tm.tm_hour, tm.tm_min, tm.tm_sec, tid, text);
    if (len < 0) return;
    len = std::min<int>(len, int(sizeof line) - 2);
    log_target t;
    bool first = false;
    {
        guard g(&log_lock);
        log_settings& set = settings();
        if (!take_target(set, level, &t)) return;
        first = set.first_line;
        set.first_line = false;
    }
    // The name is looked up outside the lock: every line of every session
    // would otherwise wait for the system call.
    if (!still_open(t)) {
        guard g(&log_lock);
        if (!reopen(settings(), level, &t)) return;
    }
    // One append per line, whole: other threads and processes append too.
    // An empty line separates runs in the file; a line feed ends a line
    // that a failed write left cut (only one line takes that flag).
    std::atomic<bool>& cut = t.file->line_cut;
    const bool was_cut = cut.load(std::memory_order_relaxed) && cut.exchange(false);
    const bool lead = first || was_cut;
    line[0] = '\n';
    if (platform::write_all(t.file->fd.get(),
                            std::string_view(lead ? line : line + 1, size_t(len) + (lead ? 1 : 0))) != 0)
        cut.store(true);
}

// Set by the service layer in the service process.
std::atomic<log_alert_fn> alert_fn{nullptr};

// A process without a console of its own (the service) shows the text
// through the service layer; it never waits for anybody.
void alert_without_console(const char* text)
{
    if (opts().service_flag != SVC_RUNNING) return;
    if (log_alert_fn alert = alert_fn.load()) alert(text);
}

// Ends the process with status 1, running the at-exit handlers once. A
// fatal line from inside those handlers ends at once; one from another
// thread waits for the exit already under way.
[[noreturn]] void end_process_fatal()
{
    static std::atomic<unsigned long> exiting{0};
    const unsigned long self = platform::thread_id();
    unsigned long none = 0;
    if (exiting.compare_exchange_strong(none, self)) std::exit(1);
    if (none == self) _exit(1);
    for (;;) pause();
}

// The lines a thread keeps back (log_hold_begin), with the time they were
// made; each thread has its own, so no lock is needed.
struct held_line {
    int level;
    std::tm tm;
    unsigned tid;
    std::string text;
};
struct held_lines {
    bool on = false;
    std::vector<held_line> lines;
};
thread_local held_lines held;

// Beyond this many kept lines the hold ends: a connection that stays
// silent at a high loglevel would otherwise pile lines up.
constexpr size_t HOLD_LIMIT = 200;

void write_held()
{
    std::vector<held_line> lines = std::move(held.lines);
    held = held_lines{};
    for (const held_line& l : lines) {
        pass_to_sink(l.level, l.text.c_str());
        write_console(l.level, l.tm, l.tid, l.text.c_str());
        write_file(l.level, l.tm, l.tid, l.text.c_str());
    }
}

// True when the line was kept back. A fatal or progress line is never
// kept: a fatal one writes what is kept before it.
bool hold_line(int level, const std::tm& tm, unsigned tid, const char* text)
{
    if (!held.on) return false;
    if (level <= 0) {
        if (level == LOG_FATAL) write_held();
        return false;
    }
    held.lines.push_back({level, tm, tid, text});
    if (held.lines.size() >= HOLD_LIMIT) write_held();
    return true;
}

}  // namespace

void log_hold_begin() { held.on = true; }

bool log_holding() { return held.on; }

void log_hold_end(bool write)
{
    if (write) {
        write_held();
        return;
    }
    held = held_lines{};
}

bool log_wanted(int level)
{
    // The hook may raise a line's level or rewrite it, and a sink sees
    // every line: then the line is formatted whatever its level.
    if (level <= LOG_FATAL || level <= widest_level.load(std::memory_order_relaxed)) return true;
    return sink_set.load(std::memory_order_relaxed) || hook_find<log_hook_fn>(hook_id::on_log) != nullptr;
}

int log_vmsg(int level, const char* fmt, va_list ap)
{
    // Filtered out before any formatting or lock: at many sessions the
    // detail lines of every session would otherwise cost as much as
    // writing them.
    if (!log_wanted(level)) return level;
    char text[LOG_TEXT_SIZE];
    std::vsnprintf(text, sizeof text, fmt, ap);
    // A fatal line ends the process whatever the hook or the masks do to it.
    const bool asked_fatal = level == LOG_FATAL;

    bool keep = offer_to_hook(text, &level);
    if (keep && masked_out(text)) keep = false;
    const bool fatal = asked_fatal || level == LOG_FATAL;
    if (!keep) {
        if (fatal) end_process_fatal();
        return level;
    }
    std::tm tm{};
    to_local_tm(current_time(), &tm);
    const unsigned tid = thread_number();
    if (hold_line(level, tm, tid, text)) return level;

    pass_to_sink(level, text);
    const bool on_console = write_console(level, tm, tid, text);
    const bool progress_shown = level < 0 && on_console;
    if (!progress_shown) write_file(level, tm, tid, text);

    if (!fatal && (level > 0 || progress_shown)) return level;
    alert_without_console(text);
    if (fatal) end_process_fatal();
    return level;
}

int log_msg(int level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int result = log_vmsg(level, fmt, ap);
    va_end(ap);
    return result;
}

void log_close_console(bool closed) { console_closed.store(closed, std::memory_order_relaxed); }

void log_setup(int file_level, int console_level, const char* path, std::shared_ptr<const mask_list> nolog)
{
    guard g(&log_lock);
    log_settings& set = settings();
    set.file_level = file_level;
    set.console_level = console_level;
    set.path = path ? path : "";
    set.nolog = std::move(nolog);
    file_level_now.store(file_level, std::memory_order_relaxed);
    console_level_now.store(console_level, std::memory_order_relaxed);
    nolog_set.store(set.nolog != nullptr, std::memory_order_relaxed);
    widest_level.store(std::max(file_level, console_level), std::memory_order_relaxed);
}

void log_set_hook(log_hook_fn fn) { hook_install(hook_id::on_log, fn); }

void log_set_alert(log_alert_fn fn) { alert_fn.store(fn); }

void log_capture(std::function<void(int, const std::string&)> fn)
{
    std::shared_ptr<const sink_fn> next;
    if (fn) next = std::make_shared<const sink_fn>(std::move(fn));
    sink_slot& slot = sink();
    std::lock_guard<std::mutex> g(slot.mutex);
    sink_set.store(next != nullptr, std::memory_order_relaxed);
    slot.fn = std::move(next);
}

}  // namespace mavex::core
