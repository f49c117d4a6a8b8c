// fuzz_session: a session state for the fuzz targets, wired to a temporary
// spool, with no nodes (so no look-ups leave the machine).
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/ftnaddr.h"
#include "core/log.h"
#include "protocol/session/session_state.h"

namespace mavex::fuzz {

// The config is built once per process, by the static initializer. It has a temporary directory
// that is removed at exit, one fidonet domain rooted there, the own address 2:5020/1, both
// inbounds at dir/in, and a share 1:2/3 whose only member is the own address, so share expansion
// has an entry to match.
inline core::config_record* fuzz_config()
{
    static core::config_record* cfg = [] {
        // dir is static so the captureless atexit lambda can refer to it.
        static char dir[] = "/tmp/mavex-fuzz-XXXXXX";
        if (!mkdtemp(dir)) abort();
        atexit([] { std::filesystem::remove_all(dir); });
        core::log_setup(0, 0, "", nullptr);  // quiet: only fatal lines
        auto* c = new core::config_record;
        core::ftn_domain d;
        strcpy(d.name, "fidonet");
        d.path = dir;
        d.dir = "outbound";
        d.defzone = 2;
        c->domains.push_back(d);
        core::ftn_addr own;
        core::ftnaddr_parse("2:5020/1@fidonet", &own, c->domains);
        c->addrs.push_back(own);
        c->timeout = 1;
        snprintf(c->inbound, sizeof c->inbound, "%s/in", dir);
        snprintf(c->inbound_nonsecure, sizeof c->inbound_nonsecure, "%s/in", dir);
        core::share_entry e;
        core::ftnaddr_parse("1:2/3@fidonet", &e.addr, c->domains);
        e.members.push_back(own);
        c->shares.push_back(e);
        return c;
    }();
    return cfg;
}

// Every session shares the one config, gets its own buffers, receives into the non-secure inbound
// and appears to come from the loopback address.
inline void fuzz_session(protocol::session_state* s)
{
    s->config = fuzz_config();
    s->obuf.reset(new char[protocol::BINKP_BUF_SIZE]);
    s->ibuf.reset(new char[protocol::BINKP_BUF_SIZE]);
    s->inbound = s->config->inbound_nonsecure;
    s->ip = "127.0.0.1";
    s->host = "localhost";
}

}  // namespace mavex::fuzz
