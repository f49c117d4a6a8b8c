// Native caller for bench/load_bench.py (--client native): many binkp
// sessions at once from unknown addresses, each sending one 200-byte packet
// and receiving nothing, so that the callers' own work stays far below the
// daemon's and the bench measures the daemon.
//
//   load_client PORT FIRST COUNT THREADS
//
// Each thread runs its share of the callers on one epoll loop; every caller
// connects at once and goes at its own pace. One line per caller on standard
// output: "NODE OK" or "NODE error text". The packet of node N is what
// packet_of(N) builds; load_bench.py builds the same bytes to check the
// inbound.
// Build: g++ -O2 -std=c++20 -pthread bench/load_client.cpp -o load_client
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int zone = 2, net = 5020;
constexpr int step_timeout_ms = 120000;
enum : unsigned char { M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY };

std::string address(int node)
{
    return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) + "@fidonet";
}

void put16(std::string& s, unsigned v)
{
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

// A type-2 packet header from NODE to node 1 (58 bytes), a body of 140
// bytes ("from NODE " and a pattern of the node), two zero bytes.
std::string packet_of(int node)
{
    std::string p;
    const unsigned head[] = {static_cast<unsigned>(node), 1, 2024, 0, 1, 12, 0, 0, 0, 2, net, net};
    for (unsigned v : head) put16(p, v);
    p += '\xFE';
    p += '\0';
    p += std::string(8, '\0');
    const unsigned tail[] = {zone, zone, 0, 0x0100};
    for (unsigned v : tail) put16(p, v);
    p += '\0';  // product code, high
    p += '\0';  // revision, minor
    put16(p, 0x0001);
    put16(p, zone);
    put16(p, zone);
    put16(p, 0);
    put16(p, 0);
    p += std::string(4, '\0');
    std::string body = "from " + std::to_string(node) + " ";
    for (int i = static_cast<int>(body.size()); i < 140; ++i)
        body += static_cast<char>((node * 31 + i * 7) & 0xFF);
    return p + body + std::string(2, '\0');
}

std::string command(unsigned char cmd, const std::string& text)
{
    const size_t n = text.size() + 1;
    std::string f;
    f += static_cast<char>(0x80 | (n >> 8));
    f += static_cast<char>(n & 0xFF);
    f += static_cast<char>(cmd);
    return f + text;
}

std::string data_block(const std::string& data)
{
    std::string f;
    f += static_cast<char>(data.size() >> 8);
    f += static_cast<char>(data.size() & 0xFF);
    return f + data;
}

struct caller {
    int node = 0;
    int fd = -1;
    bool connected = false, logged_in = false, got_ours = false, eob_sent = false, eob_rcvd = false;
    std::string out, in;
    std::string error;
    bool done = false;
    double greeted_ms = 0;  // since the start of the run: the daemon's first bytes
    double ended_ms = 0;
};

const auto run_start = std::chrono::steady_clock::now();

double since_start_ms()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - run_start).count();
}

void fail(caller& c, const std::string& why)
{
    if (c.error.empty()) c.error = why;
    c.done = true;
}

void queue(caller& c, const std::string& bytes) { c.out += bytes; }

void on_connected(caller& c)
{
    c.connected = true;
    std::string g;
    const std::string lines[] = {"SYS Caller " + std::to_string(c.node),
                                 "ZYZ Bench",
                                 "LOC Loopback",
                                 "NDL TCP,BINKP",
                                 "TIME Mon, 1 Jan 2024 00:00:00 +0000",
                                 "VER loadclient/1.0 binkp/1.0"};
    for (const auto& l : lines) g += command(M_NUL, l);
    g += command(M_ADR, address(c.node)) + command(M_PWD, "-");
    queue(c, g);
}

void on_command(caller& c, unsigned char cmd, const std::string& text)
{
    if (cmd == M_ERR || cmd == M_BSY) return fail(c, "refused: " + text);
    if (!c.logged_in) {
        if (cmd != M_OK) return;
        c.logged_in = true;
        const std::string data = packet_of(c.node);
        const std::string name = "f" + std::to_string(c.node) + ".pkt";
        queue(c,
              command(M_FILE, name + " " + std::to_string(data.size()) + " 1700000000 0") + data_block(data));
        return;
    }
    if (cmd == M_GOT) c.got_ours = true;
    if (cmd == M_EOB) c.eob_rcvd = true;
    if (cmd == M_FILE) return fail(c, "the daemon offered a file");
    if (c.got_ours && !c.eob_sent) {
        queue(c, command(M_EOB, ""));
        c.eob_sent = true;
    }
}

// Takes the whole frames read so far.
void take_frames(caller& c)
{
    size_t at = 0;
    while (c.in.size() - at >= 2) {
        const auto b0 = static_cast<unsigned char>(c.in[at]), b1 = static_cast<unsigned char>(c.in[at + 1]);
        const size_t n = ((b0 & 0x7Fu) << 8) | b1;
        if (c.in.size() - at - 2 < n) break;
        if ((b0 & 0x80) && n > 0)
            on_command(c, static_cast<unsigned char>(c.in[at + 2]), c.in.substr(at + 3, n - 1));
        else if (!(b0 & 0x80) && c.logged_in)
            return fail(c, "data without a file");
        at += 2 + n;
        if (c.done) return;
    }
    c.in.erase(0, at);
}

bool flush(caller& c)
{
    while (!c.out.empty()) {
        const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0) {
            fail(c, std::string("send: ") + std::strerror(errno));
            return false;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

void readable(caller& c)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) {
            if (c.greeted_ms == 0) c.greeted_ms = since_start_ms();
            c.in.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // The daemon closes after the batch: a success once both ends ended.
        if (n == 0 && !(c.got_ours && c.eob_rcvd && c.eob_sent)) fail(c, "closed early");
        if (n < 0) fail(c, std::string("recv: ") + std::strerror(errno));
        c.done = true;
        break;
    }
    take_frames(c);
}

void start(caller& c, int ep, const sockaddr_in& to)
{
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) return fail(c, std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
        return fail(c, std::string("connect: ") + std::strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP |
                EPOLLET;  // edges: a writable socket does not wake the loop again and again
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
}

void event(caller& c, uint32_t what)
{
    if (!c.connected && (what & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) return fail(c, std::string("connect: ") + std::strerror(err));
        on_connected(c);
    }
    if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) readable(c);
    if (!c.done) flush(c);
}

void run_share(std::vector<caller>* share, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    size_t left = share->size();
    for (auto& c : *share) {
        start(c, ep, to);
        if (c.done) --left;
    }
    std::vector<epoll_event> evs(256);
    while (left > 0) {
        const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), step_timeout_ms);
        if (n == 0) break;
        for (int i = 0; i < n; ++i) {
            auto& c = *static_cast<caller*>(evs[static_cast<size_t>(i)].data.ptr);
            if (c.done) continue;
            event(c, evs[static_cast<size_t>(i)].events);
            if (c.done) {
                c.ended_ms = since_start_ms();
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                close(c.fd);
                --left;
            }
        }
    }
    for (auto& c : *share)
        if (!c.done) fail(c, "timed out");
    close(ep);
}

void spread(const char* what, std::vector<double>* ms)
{
    if (ms->empty()) return;
    std::sort(ms->begin(), ms->end());
    const size_t n = ms->size();
    std::fprintf(stderr, "%s (ms): first %.1f, 10%% %.1f, 50%% %.1f, 90%% %.1f, last %.1f\n", what,
                 ms->front(), (*ms)[n / 10], (*ms)[n / 2], (*ms)[n * 9 / 10], ms->back());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT FIRST COUNT THREADS\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]), first = std::atoi(argv[2]), count = std::atoi(argv[3]);
    const int threads = std::max(1, std::atoi(argv[4]));
    std::vector<std::vector<caller>> shares(static_cast<size_t>(threads));
    for (int i = 0; i < count; ++i) {
        caller c;
        c.node = first + i;
        shares[static_cast<size_t>(i % threads)].push_back(c);
    }
    std::vector<std::thread> running;
    for (auto& s : shares) running.emplace_back(run_share, &s, port);
    for (auto& t : running) t.join();
    std::vector<double> greeted, ended;
    for (const auto& s : shares)
        for (const auto& c : s) {
            std::printf("%d %s\n", c.node, c.error.empty() ? "OK" : c.error.c_str());
            greeted.push_back(c.greeted_ms);
            ended.push_back(c.ended_ms);
        }
    // When the daemon answered and when the sessions ended, for a look at
    // how the run went.
    spread("greeted", &greeted);
    spread("ended", &ended);
    return 0;
}
