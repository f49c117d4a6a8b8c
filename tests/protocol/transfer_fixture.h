// transfer_fixture: a session wired to a temporary spool for the tests of
// sending, receiving and confirmations.
//
// The session is a secure answering one with the remote 2:5020/2@fidonet;
// our address is 2:5020/1@fidonet. The tree under `root` holds outbound/,
// inbound/, temp-inbound/ and files/. What the session writes goes to one
// end of a socket pair; wire() reads it back as frames. Commands are handed
// to their handlers with handle().
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/log.h"
#include "core/nodes.h"
#include "protocol/session/commands.h"
#include "protocol/session/frames.h"
#include "protocol/session/link_io.h"
#include "protocol/session/reader.h"
#include "protocol/session/session_state.h"
#include "protocol/transfer/sending.h"
#include "protocol/transfer/spool_link.h"
#include "spool/queue.h"
#include "tests/support/fidonet_domain.h"
#include "tests/support/file_text.h"

namespace mavex::testing {

namespace fs = std::filesystem;

// One frame read back from the wire.
struct wire_frame {
    bool command = false;
    int cmd = -1;
    std::string body;  // command text, or the data
};

inline void write_file(const std::string& path, const std::string& data, int64_t mtime = 1600000000)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
    struct timespec t[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

using test_support::read_file;

inline std::string pattern(size_t size, char seed = 'a')
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = char(seed + (i * 7 + i / 251) % 26);
    return s;
}

// Data frames of `block` bytes at most holding `data`; empty data gives the
// one empty frame.
inline std::string data_frames(const std::string& data, size_t block = 4096)
{
    std::string out;
    size_t i = 0;
    do {
        std::string piece = data.substr(i, block);
        out += char((piece.size() >> 8) & 0x7f);
        out += char(piece.size() & 0xff);
        out += piece;
        i += block;
    } while (i < data.size());
    return out;
}

// While it lives, no file of this process may grow past `bytes`: writes
// beyond fail (EFBIG) as they would on a full disk, a straddling one short.
struct file_size_limit {
    rlimit saved{};
    void (*saved_handler)(int) = SIG_DFL;

    explicit file_size_limit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        saved_handler = signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, saved_handler);
    }
};

struct TransferFixture : ::testing::Test {
    std::string root;
    core::config_record cfg;
    protocol::session_state s;
    std::vector<std::string> lines;
    int ours = -1, theirs = -1;
    std::string unread;  // bytes read from the wire and not yet framed

    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        char dir[] = "/tmp/mavex-transfer-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        for (const char* sub : {"outbound", "inbound", "temp-inbound", "files"})
            fs::create_directories(at(sub));
        mavex::test_support::add_fidonet_domain(&cfg, root);
        cfg.addrs.push_back(addr("2:5020/1@fidonet"));
        cfg.oblksize = 4096;
        cfg.zminsize = 1024;
        cfg.minfree = cfg.minfree_nonsecure = -1;
        snprintf(cfg.inbound, sizeof cfg.inbound, "%s", at("inbound").c_str());
        snprintf(cfg.inbound_nonsecure, sizeof cfg.inbound_nonsecure, "%s", at("inbound").c_str());
        snprintf(cfg.temp_inbound, sizeof cfg.temp_inbound, "%s", at("temp-inbound").c_str());
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = fds[0];
        theirs = fds[1];
        int big = 4 << 20;
        setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        protocol::link_nonblocking(ours);
        protocol::link_nonblocking(theirs);
        s.in_handle = s.out_handle = ours;
        s.config = &cfg;
        s.obuf.reset(new char[protocol::BINKP_BUF_SIZE]);
        s.ibuf.reset(new char[protocol::BINKP_BUF_SIZE]);
        s.inbound = cfg.inbound;
        s.state = protocol::SECURE;
        s.fa.push_back(addr("2:5020/2@fidonet"));
        s.nfa = s.nallfa = 1;
        core::log_capture([this](int, const std::string& text) { lines.push_back(text); });
    }

    void TearDown() override
    {
        core::log_capture(nullptr);
        for (protocol::transfer_file* f : {&s.in, &s.out, &s.flo}) f->fp.reset();
        protocol::free_queue(&s);
        core::nodes_free(&cfg);
        close(ours);
        close(theirs);
        fs::remove_all(root);
    }

    std::string at(const std::string& rel) const { return root + "/" + rel; }

    // The data file of the partial pair in the temporary inbound, or "".
    std::string data_file() const
    {
        for (const auto& e : fs::directory_iterator(at("temp-inbound")))
            if (e.path().extension() == ".dt") return e.path();
        return "";
    }

    core::ftn_addr addr(const char* text)
    {
        core::ftn_addr a;
        EXPECT_EQ(core::ftnaddr_parse(text, &a, cfg.domains), 1) << text;
        return a;
    }

    bool logged(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // Hands one received command to its handler, as the reader would.
    int handle(int cmd, const std::string& text)
    {
        std::string copy = text;
        return protocol::command_table[cmd].handler(&s, copy.data(), int(copy.size()), &cfg);
    }

    // The texts of the commands queued so far with that number, in order.
    std::vector<std::string> queued(int cmd) const
    {
        std::vector<std::string> out;
        for (const protocol::out_msg& m : s.msgs)
            if (m.cmd == cmd && m.data) out.emplace_back(m.data.get() + 3, size_t(m.size - 3));
        return out;
    }

    // Runs the output until it has nothing more to write (or at most n steps).
    void pump(int n = 100000)
    {
        for (int i = 0; i < n; ++i) {
            bool busy = !s.msgs.empty() || (s.optr && s.olen > 0) ||
                        (s.out.fp && s.awaiting == protocol::awaited_answer::none) || s.send_empty_frame;
            if (!busy) return;
            ASSERT_NE(protocol::send_pump(&s), 0);
        }
    }

    // The remote's bytes, taken by the reader as they arrive.
    protocol::read_result deliver(const std::string& bytes)
    {
        size_t done = 0;
        protocol::read_result r = protocol::READ_GO_ON;
        while (done < bytes.size() && r == protocol::READ_GO_ON) {
            ssize_t n = write(theirs, bytes.data() + done, bytes.size() - done);
            if (n > 0) done += size_t(n);
            r = protocol::read_step(&s);
        }
        for (int i = 0; i < 64 && r == protocol::READ_GO_ON; ++i) r = protocol::read_step(&s);
        return r;
    }

    // Every frame written so far and not read before.
    std::vector<wire_frame> wire()
    {
        char buf[65536];
        for (ssize_t n; (n = read(theirs, buf, sizeof buf)) > 0;) unread.append(buf, size_t(n));
        std::vector<wire_frame> frames;
        size_t p = 0;
        while (unread.size() - p >= 2) {
            unsigned char b0 = static_cast<unsigned char>(unread[p]),
                          b1 = static_cast<unsigned char>(unread[p + 1]);
            size_t len = size_t((b0 & 0x7f) << 8 | b1);
            if (unread.size() - p - 2 < len) break;
            wire_frame f;
            f.command = b0 & 0x80;
            std::string body = unread.substr(p + 2, len);
            if (f.command) {
                f.cmd = body.empty() ? -1 : static_cast<unsigned char>(body[0]);
                f.body = body.empty() ? "" : body.substr(1);
            } else {
                f.body = body;
            }
            frames.push_back(f);
            p += 2 + len;
        }
        unread.erase(0, p);
        return frames;
    }

    // The command texts among frames, for one command number.
    static std::vector<std::string> texts(const std::vector<wire_frame>& frames, int cmd)
    {
        std::vector<std::string> out;
        for (const wire_frame& f : frames)
            if (f.command && f.cmd == cmd) out.push_back(f.body);
        return out;
    }
};

// A session with one file queued for 2:5020/2: start() runs the selection
// until the file is announced; bytes() reads what was written since.
struct QueuedFileFixture : TransferFixture {
    core::ftn_addr link;
    std::string data;
    std::string offer;  // "name size time"

    void SetUp() override
    {
        TransferFixture::SetUp();
        link = addr("2:5020/2@fidonet");
    }

    void start(size_t size, const std::string& name)
    {
        std::string f = at("files/" + name);
        data = pattern(size);
        write_file(f, data);
        spool::queue_add_entry(s.queue, f.c_str(), &link, 'f', 0, 0, &cfg);
        for (int i = 0; i < 20 && !s.out.netname[0]; ++i) protocol::select_next_file(&s, &cfg);
        ASSERT_TRUE(s.out.fp);
        offer = std::string(s.out.netname) + " " + std::to_string(size) + " 1600000000";
    }

    // Every byte written so far and not read before.
    std::string bytes()
    {
        char buf[65536];
        std::string out;
        for (ssize_t n; (n = read(theirs, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        return out;
    }
};

}  // namespace mavex::testing
