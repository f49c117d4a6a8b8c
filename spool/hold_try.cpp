// Poll, hold and try files: their byte formats and the call bookkeeping.
#include "spool/hold_try.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/nodes.h"
#include "core/script_hooks.h"
#include "core/text.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "spool/node_state.h"
#include "spool/outbound_names.h"

namespace mavex::spool {

using core::ftn_addr;

namespace {

// Holds the clock that hold_set_clock installs; while it is nullptr, hold_clock_now falls back to
// core::current_time. It is atomic so it can be swapped while other threads read it.
std::atomic<spool_clock_fn> clock_fn{nullptr};

// read_hold_file reads at most this many bytes into a buffer one larger, which leaves room for the
// terminator; any 64-bit decimal fits.
constexpr int hold_line_max = 31;  // characters of the hold file read
// Two 2-byte little-endian counters and one length byte. read_try_file reads only the first four
// of these bytes.
constexpr int try_header_size = 5;

// Base path with the extension, or "" when the address has no outbound.
std::string spool_file(const ftn_addr* addr, const char* ext, int aso, const core::domain_list& domains)
{
    // outbound_path leaves the buffer empty for an address whose domain has no outbound, and
    // callers take the empty result as nothing to do.
    char buf[SPOOL_PATH_SIZE];
    outbound_path(buf, addr, domains, aso);
    if (buf[0] == '\0') return {};
    core::append_bounded(buf, ext, sizeof buf);
    return buf;
}

std::string spool_file(const ftn_addr* addr, const char* ext, const core::config_record& cfg)
{
    return spool_file(addr, ext, cfg.aso, cfg.domains);
}

// Loops over partial writes and retries on EINTR. A failing or zero-byte write returns false, so a
// short file is never reported as written.
bool write_all(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

// The poll's extension: the flavour's lower-case letter before "lo".
std::string poll_ext(char flavour)
{
    // For example 'C' gives ".clo" and 'h' gives ".hlo"; 0, 'x' or 'f' leave ".flo".
    std::string ext = ".flo";
    if (flavour != 0 && std::strchr("icdfhICDFH", flavour) != nullptr)
        ext[1] = char(std::tolower(static_cast<unsigned char>(flavour)));
    return ext;
}

void set_node_hold(const ftn_addr* addr, int64_t until, core::config_record* cfg)
{
    // An address with no node record gets its file written, but no in-memory hold.
    if (core::ftn_node* node = core::node_get(*addr, cfg)) node_set_hold(node, until);
}

}  // namespace

void set_on_error_hook(on_error_fn fn) { core::hook_install(core::hook_id::on_error, fn); }

void hold_set_clock(spool_clock_fn fn) { clock_fn.store(fn); }

int64_t hold_clock_now()
{
    spool_clock_fn fn = clock_fn.load();
    return fn != nullptr ? fn() : core::current_time();
}

int create_poll(const ftn_addr* addr, char flavour, core::config_record* cfg)
{
    char base[SPOOL_PATH_SIZE];
    // The directories are made from the base path before the extension is added. An existing poll
    // returns 1 without being touched.
    outbound_path(base, addr, cfg->domains, cfg->aso);
    if (base[0] == '\0') {
        core::log_msg(core::LOG_ERROR, "%s: unknown domain", addr->domain);
        return 0;
    }
    core::mkpath(base);
    core::append_bounded(base, poll_ext(flavour).c_str(), sizeof base);
    struct stat st;
    if (::stat(base, &st) == 0) return 1;
    // O_EXCL makes a poll created by another process in the meantime fail with EEXIST; that case
    // returns 0 without logging.
    platform::fd_owner fd(::open(base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd) return 1;
    if (errno != EEXIST)
        core::log_msg(core::LOG_ERROR, "cannot create %s: %s", base, platform::error_text(errno).c_str());
    return 0;
}

void hold_node(const ftn_addr* addr, int64_t until, core::config_record* cfg)
{
    std::tm tm{};
    core::to_local_tm(until, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
    core::log_msg(core::LOG_WARN, "holding %s (%s)", core::ftnaddr_text(*addr).c_str(), when);

    // O_TRUNC replaces any earlier hold. The node's hold time is set only after the whole text is
    // written and close succeeds, so an error that shows up only at close is still logged and the
    // hold is not recorded.
    const std::string path = spool_file(addr, ".hld", *cfg);
    if (path.empty()) return;
    core::mkpath(path.c_str());  // a hold must not be lost for want of its directory
    platform::fd_owner fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        core::log_msg(core::LOG_ERROR, "%s: %s", path.c_str(), platform::error_text(errno).c_str());
        return;
    }
    char text[32];
    // For example, until 12345 writes the five bytes "12345" with no line end.
    const int len = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(until));
    if (!write_all(fd.get(), text, size_t(len)) || fd.reset() != 0) {
        core::log_msg(core::LOG_ERROR, "%s: %s", path.c_str(), platform::error_text(errno).c_str());
        return;
    }
    set_node_hold(addr, until, cfg);
}

void read_hold_file(const ftn_addr* addr, const char* path, core::config_record* cfg)
{
    core::ftn_node* node = core::node_get(*addr, cfg);
    if (node == nullptr) return;
    // O_NONBLOCK keeps a FIFO put in the file's place from blocking the scan. When open fails, got
    // is -1 and errno still comes from the open.
    platform::fd_owner fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    char line[hold_line_max + 1] = {};
    ssize_t got = fd ? ::read(fd.get(), line, hold_line_max) : -1;
    if (got < 0) {
        if (errno == ENOENT) {  // gone meanwhile: nothing holds the node
            node_set_hold(node, 0);
            return;
        }
        // Present but unreadable: its time is unknown, so keep the file for
        // whoever can read it rather than lose the hold.
        core::log_msg(core::LOG_ERROR, "%s: %s", path, platform::error_text(errno).c_str());
        return;
    }
    line[got] = '\0';
    // The value is cut at the first blank or line end, so "12345\n" parses as 12345.
    line[std::strcspn(line, " \t\r\n")] = '\0';
    const int64_t until = core::parse_int64(line, nullptr);
    // With until 12345, a clock at 12000 keeps the hold; at 13000 the hold is cleared and the file
    // is deleted.
    if (until > hold_clock_now()) {
        node_set_hold(node, until);
        return;
    }
    node_set_hold(node, 0);
    core::unlink_logged(path);
}

void write_try_file(const ftn_addr* addr, uint16_t good, uint16_t failed, const char* text, int aso,
                    const core::domain_list& domains)
{
    const std::string path = spool_file(addr, ".try", aso, domains);
    if (path.empty()) return;
    platform::fd_owner fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return;
    if (text == nullptr) text = "";
    const size_t len = std::strlen(text);
    // For example, good 300, failed 2 and text "busy" give the bytes 2c 01 02 00 04, then "busy".
    // A 300-character text stores a length of 44. The text is written only after the header
    // succeeded, and failures pass silently.
    const unsigned char header[try_header_size] = {
        static_cast<unsigned char>(good & 0xff), static_cast<unsigned char>(good >> 8),
        static_cast<unsigned char>(failed & 0xff), static_cast<unsigned char>(failed >> 8),
        static_cast<unsigned char>(len & 0xff)};
    if (write_all(fd.get(), header, sizeof header)) write_all(fd.get(), text, len);
}

void read_try_file(const ftn_addr* addr, uint16_t* good, uint16_t* failed, core::config_record* cfg)
{
    *good = 0;
    *failed = 0;
    const std::string path = spool_file(addr, ".try", *cfg);
    if (path.empty()) return;
    platform::fd_owner fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char b[4];
    if (!fd || ::read(fd.get(), b, sizeof b) != ssize_t(sizeof b)) return;
    *good = uint16_t(b[0] | (b[1] << 8));
    *failed = uint16_t(b[2] | (b[3] << 8));
}

void record_failed_call(const ftn_addr* addr, const char* text, fail_reason reason, core::config_record* cfg)
{
    // The hook runs even when try is 0, which disables counting.
    if (on_error_fn hook = core::hook_find<on_error_fn>(core::hook_id::on_error))
        hook(cfg, addr, text, int(reason));
    if (cfg->try_ == 0) return;
    uint16_t good = 0, failed = 0;
    read_try_file(addr, &good, &failed, cfg);
    // With try 3, failures 0 and 1 are counted. The third failure (failed 2, and 3 is not below 3)
    // holds the node for cfg->hold seconds and resets both counters to 0.
    if (int(failed) + 1 < cfg->try_) {
        write_try_file(addr, good, uint16_t(failed + 1), text, cfg->aso, cfg->domains);
        return;
    }
    hold_node(addr, hold_clock_now() + cfg->hold, cfg);
    write_try_file(addr, 0, 0, text, cfg->aso, cfg->domains);
}

void record_good_session(const ftn_addr* addr, const char* text, core::config_record* cfg)
{
    if (cfg->try_ == 0) return;
    if (cfg->remove_try_files) {
        remove_try_file(addr, cfg);
        return;
    }
    uint16_t good = 0, failed = 0;
    read_try_file(addr, &good, &failed, cfg);
    // Any failures are cleared. The good count wraps at 65536 through uint16_t.
    write_try_file(addr, uint16_t(good + 1), 0, text, cfg->aso, cfg->domains);
}

void remove_try_file(const ftn_addr* addr, core::config_record* cfg)
{
    if (cfg->try_ == 0) return;
    const std::string path = spool_file(addr, ".try", *cfg);
    struct stat st;
    // stat first, so unlink_logged is called only for a file that exists.
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) core::unlink_logged(path.c_str());
}

}  // namespace mavex::spool
