// The origin check of received packets.
#include "protocol/received/packet_check.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/nodes.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "protocol/received/packet_header.h"

namespace mavex::protocol {

namespace {

// Whether the session's remote is checked at all: a -nohc node among its
// addresses turns the check off, a -hc node forces it, else the address
// type of the check-pkthdr line decides.
bool remote_checked(const session_handshake* h, core::config_record* config)
{
    bool forced = false, listed = false;
    for (int i = 0; i < h->nallfa; ++i) {
        std::optional<core::node_snapshot> n = core::node_read(h->fa[size_t(i)], config);
        if (!n) continue;
        if (n->HC == -1) return false;
        if (n->HC == 1) forced = true;
        if (n->listed > 0) listed = true;
    }
    if (forced) return true;
    switch (config->check_pkthdr) {
    case 0:
        return false;
    case core::AT_LISTED:
        return listed;
    case core::AT_UNLISTED:
        return !listed;
    case core::AT_SECURE:
        return h->protects_received();
    case core::AT_UNSECURE:
        return !h->protects_received();
    default:
        return true;
    }
}

bool origin_presented(const session_handshake* h, int32_t zone, int32_t net, int32_t node, int32_t point)
{
    for (int i = 0; i < h->nallfa; ++i) {
        const core::ftn_addr& a = h->fa[size_t(i)];
        if ((zone < 0 || a.zone == zone) && (net < 0 || a.net == net) && a.node == node &&
            (point < 0 || a.point == point))
            return true;
    }
    return false;
}

}  // namespace

void bad_extension(char* final_path, const char* ext)
{
    char* dot = std::strrchr(final_path, '.');
    if (dot == nullptr || dot == final_path) return;
    // The new extension takes at most the old one's room: the name never
    // grows past the buffer the final path was built in.
    size_t room = std::strlen(dot + 1);
    size_t n = std::strlen(ext);
    if (n > room) n = room;
    std::memcpy(dot + 1, ext, n);
    dot[1 + n] = '\0';
}

int pkthdr_check(session_state* s, const char* netname, const char* data_path, char* final_path, size_t size,
                 core::config_record* config)
{
    // Never waits, never follows: the partial directory may be written by others.
    platform::fd_owner fd(::open(data_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    int err = errno;
    return pkthdr_check_fd(s, netname, fd.get(), err, data_path, final_path, size, config);
}

int pkthdr_check_fd(session_state* s, const char* netname, int data_fd, int open_error, const char* data_path,
                    char* final_path, size_t, core::config_record* config)
{
    if (!config->pkthdr_badext || config->check_pkthdr == 0) return 1;
    if (!remote_checked(s, config)) return 1;
    bool ok = false;
    unsigned char header[PKT_HEADER_SIZE];
    ssize_t got = data_fd >= 0 ? ::pread(data_fd, header, sizeof header, 0) : -1;
    if (data_fd < 0) {
        core::log_msg(core::LOG_ERROR, "can't open file %s: %s, header check failed for %s", data_path,
                      platform::error_text(open_error).c_str(), netname);
    } else if (got != ssize_t(sizeof header)) {
        std::string why = got < 0 ? platform::error_text(errno) : "the header is cut short";
        core::log_msg(core::LOG_ERROR, "file %s read error: %s, header check failed for %s", data_path,
                      why.c_str(), netname);
    } else {
        int16_t raw[4];
        if (!pkthdr_get_addrs(header, &raw[0], &raw[1], &raw[2], &raw[3], nullptr, nullptr, nullptr,
                              nullptr)) {
            core::log_msg(core::LOG_ERROR, "pkt %s version is %d, expected 2; header check failed", netname,
                          int(int16_t(uint16_t(header[18] | header[19] << 8))));
        } else {
            // A node is always given: its 0xFFFF is node 65535.
            int32_t zone = pkthdr_number(raw[0]), net = pkthdr_number(raw[1]),
                    node = int32_t(uint16_t(raw[2])), point = pkthdr_number(raw[3]);
            core::log_msg(core::LOG_DEBUG, "pkt addr is %d:%d/%d.%d for %s", zone, net, node, point, netname);
            ok = origin_presented(s, zone, net, node, point);
            if (!ok)
                core::log_msg(core::LOG_ERROR, "bad pkt addr: %d:%d/%d.%d (file %s)", zone, net, node, point,
                              netname);
        }
    }
    if (!ok) bad_extension(final_path, config->pkthdr_badext->c_str());
    return ok ? 1 : 0;
}

}  // namespace mavex::protocol
