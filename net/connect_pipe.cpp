// The pipe connector: a node reached through a command's standard input and
// output.
#include <string>

#include "core/flags.h"
#include "core/log.h"
#include "core/runcmd.h"
#include "net/connectors.h"

namespace mavex::net {

bool pipe_serves(const call_target& t) { return t.piped(); }

connect_outcome connect_pipe(const call_target& t, const std::string& host, const std::string& port,
                             connection* link)
{
    const std::string cmd = expand_pipe_command(t.node->pipe, host.c_str(), port.c_str());
    int to_cmd = -1, from_cmd = -1;
    if (core::run_piped(cmd.c_str(), &to_cmd, &from_cmd, nullptr) < 0) {
        if (!core::exit_flag) core::log_msg(core::LOG_ERROR, "connection to %s failed", host.c_str());
        return CONNECT_NEXT;
    }
    core::log_msg(core::LOG_INFO, "connected");
    link->out = tracked_socket(to_cmd);
    link->in_pipe.reset(from_cmd);
    link->host = host;
    link->port = port;
    link->piped = true;
    return CONNECT_DONE;
}

// One pass, so that a host text holding "*I" is not expanded again.
std::string expand_pipe_command(const char* command, const char* host, const char* port)
{
    std::string cmd;
    for (const char* p = command ? command : ""; *p; ++p) {
        const char next = p[1];
        if (*p == '*' && (next == 'H' || next == 'h')) {
            cmd += host;
            ++p;
        } else if (*p == '*' && (next == 'I' || next == 'i')) {
            cmd += port;
            ++p;
        } else {
            cmd += *p;
        }
    }
    return cmd;
}

}  // namespace mavex::net
