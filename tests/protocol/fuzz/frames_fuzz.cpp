// Fuzzes the frame reader and every command handler it dispatches to: the
// input is the byte stream a remote sends, cut by the transport anywhere.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "protocol/session/link_io.h"
#include "protocol/session/reader.h"
#include "protocol/transfer/spool_link.h"
#include "tests/protocol/fuzz/fuzz_session.h"

using namespace mavex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    protocol::session_state s;
    fuzz::fuzz_session(&s);
    s.in_handle = s.out_handle = fds[0];
    protocol::link_nonblocking(fds[0]);
    protocol::link_nonblocking(fds[1]);
    size_t sent = 0;
    protocol::read_result r = protocol::READ_GO_ON;
    // The first byte, when present, decides how the transport cuts the stream.
    size_t piece = size ? (data[0] % 16) + 1 : 1;
    for (int turns = 0; r == protocol::READ_GO_ON && turns < 200000; ++turns) {
        if (sent < size) {
            size_t n = size - sent < piece ? size - sent : piece;
            ssize_t w = write(fds[1], data + sent, n);
            if (w > 0) sent += size_t(w);
        } else if (fds[1] >= 0) {
            close(fds[1]);
            fds[1] = -1;
        }
        r = protocol::read_step(&s);
        s.msgs.clear();  // what we would answer is not under test
    }
    protocol::release_session_flags(&s, s.config);
    protocol::free_queue(&s);
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return 0;
}
