// Fuzzes whole answering sessions: the input is what a remote sends after
// our greeting (its greeting, M_ADR, M_PWD, file offers with data, M_EOB,
// M_GOT / M_GET / M_SKIP of the files we offer), so the handlers are reached
// in the stages a real session goes through: before and after the login,
// while receiving, while sending, across batches. Our outbound holds two
// small files for 2:5020/2 (one with a blank in its name), so confirmations
// can name files actually sent. The remote closes after its last byte.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "protocol/session/session.h"
#include "tests/protocol/fuzz/fuzz_session.h"

using namespace mavex;
namespace fs = std::filesystem;

namespace {

constexpr int64_t file_time = 1600000000;

void put_file(const fs::path& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    struct timespec t[2] = {{time_t(file_time), 0}, {time_t(file_time), 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// Every run starts from the same spool: an empty inbound, the flow list of
// 2:5020/2 and its two files.
void reset_spool(core::config_record* cfg)
{
    fs::path base = fs::path(cfg->inbound).parent_path();
    std::error_code ec;
    fs::remove_all(cfg->inbound, ec);
    fs::remove_all(base / "outbound", ec);
    fs::remove_all(base / "files", ec);
    fs::create_directories(cfg->inbound, ec);
    fs::create_directories(base / "outbound", ec);
    fs::create_directories(base / "files", ec);
    put_file(base / "files" / "out.bin", "hello world");
    put_file(base / "files" / "with space.txt", "blank names");
    std::string list = "^" + (base / "files" / "out.bin").string() + "\r\n" +
                       (base / "files" / "with space.txt").string() + "\r\n";
    put_file(base / "outbound" / "139c0002.flo", list);
}

// The remote: writes the input (what is left after the first write), then
// half-closes, and reads whatever the session answers until it closes.
void remote(int fd, const uint8_t* data, size_t size, size_t sent)
{
    char sink[65536];
    bool open = sent < size;
    for (;;) {
        if (open && sent == size) {
            shutdown(fd, SHUT_WR);
            open = false;
        }
        pollfd p{fd, short(POLLIN | (open ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 5000) <= 0) return;
        if (p.revents & POLLOUT) {
            ssize_t w = write(fd, data + sent, size - sent);
            if (w > 0) sent += size_t(w);
            if (w < 0 && errno != EAGAIN) open = false;
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(fd, sink, sizeof sink);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    signal(SIGPIPE, SIG_IGN);
    core::config_record* cfg = fuzz::fuzz_config();
    reset_spool(cfg);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    // As much of the input as the socket takes is there before the session
    // starts, so that most runs see the same bytes in the same reads.
    ssize_t first = size ? write(fds[1], data, size) : 0;
    size_t sent = first > 0 ? size_t(first) : 0;
    if (sent == size) shutdown(fds[1], SHUT_WR);
    std::thread peer(remote, fds[1], data, size, sent);
    protocol::session_request req;
    req.in_fd = req.out_fd = fds[0];
    req.host = "127.0.0.1";
    req.config = cfg;
    protocol::binkp_session(req);
    shutdown(fds[0], SHUT_RDWR);
    peer.join();
    close(fds[0]);
    close(fds[1]);
    return 0;
}
