// The ND link-status file of a link.
#include "spool/link_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/errors.h"
#include "spool/outbound_names.h"

namespace mavex::spool {

namespace {

// Opens with O_TRUNC, so a shorter text fully replaces a longer one. Returns 1 only when one write
// call stores the whole text and close succeeds. A short write still returns 0 but leaves the part
// already written in the file. Only a failed open is logged.
int write_status(const std::string& path, const char* text, const core::ftn_addr& a)
{
    core::log_msg(core::LOG_DEBUG, "Set link status for %u:%u/%u.%u to '%s'", unsigned(a.zone),
                  unsigned(a.net), unsigned(a.node), unsigned(a.point), text);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        core::log_msg(core::LOG_ERROR, "Can't write to %s: %s", path.c_str(),
                      platform::error_text(errno).c_str());
        return 0;
    }
    size_t len = strlen(text);
    bool written = write(fd, text, len) == ssize_t(len);
    bool closed = close(fd) == 0;
    return written && closed ? 1 : 0;
}

// A file that is already gone (ENOENT) counts as cleared, with no log line, so clearing a status
// twice or one that was never set returns 1.
int clear_status(const std::string& path, const core::ftn_addr& a)
{
    if (unlink(path.c_str()) == 0) {
        core::log_msg(core::LOG_DEBUG, "Clean link status for %u:%u/%u.%u", unsigned(a.zone), unsigned(a.net),
                      unsigned(a.node), unsigned(a.point));
        return 1;
    }
    int err = errno;
    if (err == ENOENT) return 1;
    core::log_msg(core::LOG_ERROR, "Can't unlink %s: %s!", path.c_str(), platform::error_text(err).c_str());
    return 0;
}

}  // namespace

int ND_set_status(const char* text, const core::ftn_addr& addr, core::config_record* cfg)
{
    // A nullptr text is treated as "", so it clears the status.
    if (!text) text = "";
    // A zone of -1 marks an address that could not be determined; nothing on disk is touched.
    if (addr.zone == -1) {
        core::log_msg(core::LOG_LOOP, "ND_set_status: unknown address for '%s'", text);
        return 0;
    }
    std::string path = outbound_base(addr, *cfg);
    // An empty base means no domain record serves the address or the address is incomplete.
    if (path.empty()) return 0;
    path += ".stc";
    // The base may already be cut at 259 characters. A 257-character base gives 261 here and is
    // refused, rather than writing a status under a truncated name.
    if (path.size() > size_t(SPOOL_PATH_SIZE)) return 0;
    return *text ? write_status(path, text, addr) : clear_status(path, addr);
}

}  // namespace mavex::spool
