// Flag and exec events of received files; SRIF request answering.
#include "protocol/received/events.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/files.h"
#include "core/ftnaddr.h"
#include "core/log.h"
#include "core/runcmd.h"
#include "core/text.h"
#include "core/words.h"
#include "platform/errors.h"
#include "platform/owners.h"
#include "protocol/transfer/spool_link.h"
#include "spool/events.h"
#include "spool/outbound_names.h"
#include "spool/queue.h"

namespace mavex::protocol {

namespace {

constexpr size_t response_line_max = 259;

bool is_srif(const std::string& command)
{
    return command.find("*S") != std::string::npos || command.find("*s") != std::string::npos;
}

bool rule_matches(const core::event_rule& rule, const char* path)
{
    return core::wildcard_match(rule.mask.c_str(), path, true) != 0;
}

std::string address_text(const session_handshake* h, int i)
{
    return i < h->nfa ? core::ftnaddr_text(h->fa[size_t(i)]) : std::string("-");
}

std::string all_addresses(const session_handshake* h)
{
    std::string out;
    for (int i = 0; i < h->nfa; ++i) {
        if (i) out += ' ';
        out += core::ftnaddr_text(h->fa[size_t(i)]);
    }
    return out;
}

// A line of the request file holds one line of text: control characters
// the remote may have put into its texts become blanks.
std::string one_line(const char* text)
{
    std::string out(text != nullptr ? text : "");
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

}  // namespace

bool safe_text(const char* text)
{
    // A backslash is left out on purpose: in a shell it escapes the
    // character after it, so the text would name another file.
    for (const char* p = text; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && std::strchr(".-_:/@", *p) == nullptr)
            return false;
    return true;
}

std::string event_host(const session_handshake* h)
{
    if (h->host != nullptr && *h->host != '\0' && safe_text(h->host)) return h->host;
    return h->ip != nullptr ? h->ip : "";
}

int event_command(const session_handshake* h, spool::deferred_events* events, const std::string& command,
                  const char* path, bool immediate)
{
    if (path == nullptr) path = "";
    bool unsafe = false;
    if (!safe_text(path)) {
        core::log_msg(core::LOG_INFO, "Invalid filename (%s) received!", path);
        unsafe = true;
    }
    const char* checked = unsafe ? "-" : path;
    std::string host = event_host(h);
    std::string cmd = command;
    bool uses_name = false;
    for (size_t at = cmd.find('*'); at != std::string::npos && at + 1 < cmd.size();
         at = cmd.find('*', at + 1)) {
        char c = char(std::tolower(static_cast<unsigned char>(cmd[at + 1])));
        std::string macro = cmd.substr(at, 2);
        std::string value;
        switch (c) {
        case 'a': {
            char next = at + 2 < cmd.size() ? cmd[at + 2] : '\0';
            if (next == '@' || next == '*') {
                macro += next;
                value = all_addresses(h);
            } else if (std::isdigit(static_cast<unsigned char>(next))) {
                macro += next;
                value = address_text(h, next - '0');
            } else if (next != '\0') {
                macro += next;
                value = address_text(h, 0) + next;
            } else {
                value = address_text(h, 0);
            }
            break;
        }
        // *N names the same checked path as *F: this system has no short
        // form of a path to offer, and the check must not be bypassed.
        case 'f':
        case 'n':
            value = checked;
            uses_name = true;
            break;
        case 'h':
            value = host;
            break;
        case 'l':
            value.assign(1, h->listed ? '1' : '0');
            break;
        case 'p':
            value.assign(1, h->protects_received() ? '1' : '0');
            break;
        default:
            continue;
        }
        core::replace_all_icase(cmd, macro.c_str(), value.c_str());
    }
    if (uses_name && unsafe) {
        core::log_msg(core::LOG_ERROR, "Security problem. Execution aborted...");
        return 0;
    }
    if (!immediate) {
        spool::event_add(*events, 'e', cmd);
        return 2;
    }
    core::run_cmd(cmd.c_str());
    return 1;
}

int event_match(const core::config_record* config, spool::deferred_events* events, const char* final_path)
{
    int exec = 0;
    for (const core::event_rule& rule : config->events) {
        if (!rule_matches(rule, final_path)) continue;
        const char* delayed = rule.immediate ? "" : "delayed ";
        if (rule.flag) {
            core::log_msg(core::LOG_INFO, "got %s, %screating %s", rule.mask.c_str(), delayed,
                          rule.flag->c_str());
            if (rule.immediate)
                spool::touch_flag(rule.flag->c_str());
            else
                spool::event_add(*events, 'f', *rule.flag);
        } else if (rule.command) {
            core::log_msg(core::LOG_INFO, "got %s, %sstarting %s", rule.mask.c_str(), delayed,
                          rule.command->c_str());
            exec = 1;
        }
    }
    return exec;
}

bool srif_paths(const session_handshake* h, const core::config_record* config, std::string* request,
                std::string* response)
{
    std::string base = h->nfa > 0 ? spool::outbound_base(h->fa[0], *config) : std::string();
    if (base.empty()) return false;
    *request = base + ".srf";
    *response = base + ".rsp";
    return true;
}

bool write_srif_request(const session_handshake* h, const char* request, const char* received,
                        const char* response)
{
    platform::file_owner f(std::fopen(request, "w"));
    if (!f) return false;
    std::FILE* out = f.get();
    std::fprintf(out, "Sysop %s\n", one_line(h->remote_sysop).c_str());
    for (int i = 0; i < h->nfa; ++i)
        std::fprintf(out, "AKA %s\n", core::ftnaddr_text(h->fa[size_t(i)]).c_str());
    std::fprintf(out, "Baud 115200\nTime -1\n");
    std::fprintf(out, "RequestList %s\nResponseList %s\n", received, response);
    std::fprintf(out, "RemoteStatus %s\n", h->protects_received() ? "PROTECTED" : "UNPROTECTED");
    std::fprintf(out, "SystemStatus %s\n", h->listed ? "LISTED" : "UNLISTED");
    std::fprintf(out, "CallerID %s\n", event_host(h).c_str());
    std::fprintf(out, "SessionType OTHER\n");
    return true;
}

namespace {

// Queues the files the processor listed in its response file.
void read_response(session_transfer* t, const session_handshake* h, core::config_record* config,
                   const std::string& response)
{
    platform::file_owner f(std::fopen(response.c_str(), "r"));
    if (!f) {
        core::log_msg(core::LOG_ERROR, "parse_response: %s: %s", response.c_str(),
                      platform::error_text(errno).c_str());
        return;
    }
    char line[response_line_max + 2];
    bool any = false;
    while (std::fgets(line, sizeof line, f.get())) {
        any = true;
        line[std::strcspn(line, " \t\r\n\f\v")] = '\0';
        if (line[0] == '\0') continue;
        core::log_msg(core::LOG_INFO, "parse_response: add file `%s' to queue", line + 1);
        char action;
        switch (line[0]) {
        case '=':
            action = 'd';
            break;
        case '+':
            action = 0;
            break;
        case '-':
            action = 'a';
            break;
        default:
            core::log_msg(core::LOG_WARN,
                          "parse_response: unknown predictor `%c', ignored response file `%s'", line[0],
                          response.c_str());
            continue;
        }
        spool::queue_append_file(t->queue, line + 1, &h->fa[0], 'h', action, 0, config);
    }
    if (!any) core::log_msg(core::LOG_NOTE, "SRIF response file is empty");
}

void run_srif(session_state* s, const core::event_rule& rule, const char* final_path)
{
    std::string request, response;
    if (!srif_paths(s, s->config, &request, &response)) {
        core::log_msg(core::LOG_ERROR, "mksrifpaths: error");
        return;
    }
    std::string cmd = *rule.command;
    core::replace_all_icase(cmd, "*S", request.c_str());
    // A response left by an earlier run must never be taken for the answer
    // to this request: when it cannot be removed, the request is not run.
    bool stale = ::unlink(response.c_str()) != 0 && errno != ENOENT;
    if (stale)
        core::log_msg(core::LOG_ERROR, "%s: %s", response.c_str(), platform::error_text(errno).c_str());
    bool ran = false;
    if (stale) {
        // the request waits in the inbound; nothing is answered
    } else if (!write_srif_request(s, request.c_str(), final_path, response.c_str())) {
        core::log_msg(core::LOG_ERROR, "srif_fill: error");
    } else if (event_command(s, &s->events, cmd, final_path, true) == 1) {
        ran = true;
        core::unlink_logged(final_path);
    }
    if (ran) {
        read_response(s, s, s->config, response);
        // Files to delete at the session's end ('-') wait in the kill list.
        queue_kill_entries(s);
    }
    core::unlink_logged(request.c_str());
    if (ran) core::unlink_logged(response.c_str());
}

}  // namespace

void parse_response(session_state* s, const char* final_path, bool run_srif_now, bool srif_only)
{
    // Each mask of an exec line is a rule of its own: a file that several
    // masks match (*.req *.REQ, compared without case) still runs each
    // command once, and waits in the received list once.
    std::vector<const std::string*> done;
    bool listed = false;
    for (const core::event_rule& rule : s->config->events) {
        if (!rule.command || !rule_matches(rule, final_path)) continue;
        const std::string& command = *rule.command;
        if (std::any_of(done.begin(), done.end(), [&](const std::string* d) { return *d == command; }))
            continue;
        done.push_back(&command);
        if (!is_srif(command)) {
            if (!srif_only) event_command(s, &s->events, command, final_path, rule.immediate != 0);
        } else if (!run_srif_now) {
            if (!listed) rcvdlist_add(s->rcvd_list, final_path);
            listed = true;
        } else {
            run_srif(s, rule, final_path);
        }
    }
}

void run_file_events(session_state* s, const char* final_path)
{
    if (event_match(s->config, &s->events, final_path))
        parse_response(s, final_path, s->freq_count > 0, false);
}

}  // namespace mavex::protocol
