// Binary session log and history records.
#include "protocol/received/binlog.h"

#include <cstdio>
#include <cstring>

#include "core/clock.h"
#include "core/log.h"
#include "core/sync.h"
#include "platform/owners.h"

namespace mavex::protocol {

namespace {

// Writes the low bytes of value, least significant first.
template <std::size_t N>
void put_le(unsigned char* at, uint64_t value)
{
    for (std::size_t i = 0; i < N; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put_addr(unsigned char* at, const core::ftn_addr& a)
{
    put_le<2>(at, uint64_t(a.zone));
    put_le<2>(at + 2, uint64_t(a.net));
    put_le<2>(at + 4, uint64_t(a.node));
    put_le<2>(at + 6, uint64_t(a.point));
}

// A text field: at most size-1 characters, a NUL and zero bytes after it.
void put_text(unsigned char* at, std::size_t size, const char* text)
{
    std::memset(at, 0, size);
    if (text == nullptr) return;
    std::size_t n = strnlen(text, size - 1);
    std::memcpy(at, text, n);
}

int64_t local_time(int64_t t, long tzoff) { return t + 60 * int64_t(core::tz_offset_minutes(t, tzoff)); }

// Appends one record under blog_lock; false when the file cannot be opened.
bool append_record(const char* path, const unsigned char* data, std::size_t size)
{
    core::guard hold(&core::blog_lock);
    platform::file_owner f(std::fopen(path, "ab"));
    if (!f) return false;
    // Write errors after a good open are not reported: the session is over.
    std::fwrite(data, 1, size, f.get());
    return true;
}

}  // namespace

std::array<unsigned char, BINLOG_RECORD_SIZE> binlog_record(bool failed, const session_state* s, int64_t now,
                                                            long tzoff)
{
    std::array<unsigned char, BINLOG_RECORD_SIZE> r{};
    core::ftn_addr zero;
    zero.zone = zero.net = zero.node = zero.point = 0;
    const core::ftn_addr& who = s->calling() ? s->called_node->addr : (s->nallfa > 0 ? s->fa[0] : zero);
    put_addr(r.data(), who);
    put_le<4>(&r[8], uint64_t(local_time(s->start_time, tzoff)));
    put_le<4>(&r[12], uint64_t(now - s->start_time));
    put_le<4>(&r[16], uint64_t(s->bytes_rcvd));
    put_le<4>(&r[20], uint64_t(s->bytes_sent));
    put_le<1>(&r[24], uint64_t(s->files_rcvd));
    put_le<1>(&r[25], uint64_t(s->files_sent));
    int kind = failed
                   ? BINLOG_FAILED
                   : (s->calling() ? BINLOG_CALLED : (s->nallfa > 0 ? BINLOG_ANSWERED : BINLOG_NO_ADDRESS));
    put_le<2>(&r[26], uint64_t(kind));
    return r;
}

std::array<unsigned char, HISTORY_RECORD_SIZE> history_record(const session_state* s, int64_t now, long tzoff)
{
    std::array<unsigned char, HISTORY_RECORD_SIZE> r{};
    if (s->nallfa <= 0) return r;
    put_addr(r.data(), s->fa[0]);
    put_text(&r[8], 16, s->fa[0].domain);
    put_le<4>(&r[24], uint64_t(local_time(s->start_time, tzoff)));
    put_le<4>(&r[28], uint64_t(local_time(now, tzoff)));
    put_text(&r[32], 32, s->remote_sysname);
    put_text(&r[64], 40, s->remote_location);
    put_le<4>(&r[104], uint64_t(s->bytes_rcvd));
    put_le<4>(&r[108], uint64_t(s->bytes_sent));
    return r;
}

void write_binlogs(bool failed, const session_state* s, const core::config_record* config)
{
    int64_t now = core::current_time();
    if (config->binlog[0] != '\0') {
        auto r = binlog_record(failed, s, now, config->tzoff);
        if (!append_record(config->binlog, r.data(), r.size()))
            core::log_msg(core::LOG_ERROR, "unable to open binary log file `%s'", config->binlog);
    }
    const char* hist = s->calling() ? config->fdouthist : config->fdinhist;
    if (s->nallfa > 0 && hist[0] != '\0') {
        auto r = history_record(s, now, config->tzoff);
        if (!append_record(hist, r.data(), r.size()))
            core::log_msg(core::LOG_ERROR, "failed to write to %s", hist);
    }
}

}  // namespace mavex::protocol
