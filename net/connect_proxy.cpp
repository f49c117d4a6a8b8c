// The HTTP proxy row: the TCP step to the proxy, then the chain of one
// link, the HTTP negotiation: a CONNECT request with no, basic or NTLM
// authentication. The same link opens the chained row's tunnel.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/text.h"
#include "net/connectors.h"
#include "net/ntlm.h"
#include "net/tunnel.h"
#include "platform/errors.h"

namespace mavex::net {

namespace {

// A request, its header lines each ended by CRLF, then an empty line:
//
//   CONNECT host:port HTTP/1.m
//   [Connection: keep-alive]                  (NTLM)
//   [Proxy-Authorization: <scheme> <value>]   (basic, NTLM)
//   <empty line>
//
// and a reply, read up to its empty line (CRLF or bare LF):
//
//   HTTP/x.y NNN reason
//   [Proxy-Authenticate: NTLM <challenge>]    (NTLM, first reply)
//   [Content-Length: <n>]                     (a body of n bytes follows)
//   <empty line>
//
// A header name is matched without case at the start of its line, and
// blanks may follow its colon, as in any HTTP message.
// NNN 200 opens the tunnel; anything else (407 when the proxy wants an
// authorisation) refuses it, unless it carries the NTLM challenge.
constexpr int HTTP_OK = 200;
// The minor version of the request line: NTLM's two rounds need the
// connection kept, HTTP/1.1; every other request is HTTP/1.0.
enum http_minor { HTTP_1_0 = 0, HTTP_1_1 = 1 };
constexpr std::string_view status_prefix = "HTTP/";
constexpr std::size_t status_code_digits = 3;
constexpr std::string_view content_length = "Content-Length";
// The names a challenge may come under (a proxy that answers as a server
// names it WWW-Authenticate), and its scheme.
constexpr std::string_view challenge_headers[] = {"Proxy-Authenticate", "WWW-Authenticate"};
constexpr std::string_view ntlm_scheme = "NTLM";
constexpr std::string_view header_blanks = " \t";
constexpr const char* base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Requests and replies fit one buffer of 1024 bytes with its terminator.
constexpr std::size_t buffer_limit = 1023;
// The most of the SOCKS server's text a CONNECT line names.
constexpr std::size_t socks_target_limit = 1018;

// The most of a reply body that is read and dropped; a proxy's
// authentication page is far smaller.
constexpr long body_limit = 65536;

// The request as sent and as logged: the logged copy never holds the value
// of a Proxy-Authorization header.
struct request {
    std::string sent, shown;

    // A line goes in only when it fits whole: false when it does not, and
    // then the request must not go out, since a cut request would be
    // answered with something other than what was meant.
    [[nodiscard]] bool add(const std::string& line) { return add(line, line); }
    [[nodiscard]] bool add(const std::string& line, const std::string& logged)
    {
        if (sent.size() + line.size() > buffer_limit) return false;
        sent += line;
        shown += logged;
        return true;
    }
};

// Text from the proxy, or sent to it, as a log line may hold it: every
// control character (a zero byte too) and backslash written as "\x%02x".
std::string log_safe(const std::string& text)
{
    std::string out;
    for (std::size_t from = 0;;) {
        const std::size_t zero = text.find('\0', from);
        out += core::escape_chars(text.substr(from, zero - from).c_str(), core::ESC_CTRL);
        if (zero == std::string::npos) return out;
        out += "\\x00";
        from = zero + 1;
    }
}

enum auth_kind { AUTH_NONE, AUTH_BASIC, AUTH_NTLM };

auth_kind auth_of(const tunnel_text& p)
{
    if (!p.has_auth) return AUTH_NONE;
    const std::size_t slashes = static_cast<std::size_t>(std::count(p.auth.begin(), p.auth.end(), '/'));
    return slashes >= 2 ? AUTH_NTLM : AUTH_BASIC;
}

// The authorisation without its password, for the log: the user, host and
// domain of a complete NTLM text, else only what precedes the first "/".
std::string auth_without_password(const std::string& auth)
{
    ntlm_auth a;
    if (split_ntlm_auth(auth, &a) == 0) return a.user + "/" + a.host + "/" + a.domain;
    return auth.substr(0, auth.find('/'));
}

// The CONNECT line: to the SOCKS server when the tunnel goes on to one,
// else to the node.
std::string connect_line(const tunnel_request& r, http_minor minor)
{
    std::string target;
    if (!r.socks.empty()) {
        target = split_tunnel_text(r.socks).server.substr(0, socks_target_limit);
        if (target.find(':') == std::string::npos)
            target.append(":").append(std::to_string(SOCKS_DEFAULT_PORT));
    } else {
        target = r.host + ":" + r.port;
    }
    return "CONNECT " + target + " HTTP/1." + std::to_string(minor) + "\r\n";
}

// One byte of a reply; false after logging why none came.
bool proxy_read_byte(const tunnel_request& r, unsigned char* c)
{
    const int rc = read_byte(r, c);
    if (rc == 1) return true;
    const int err = errno;
    if (rc == TUNNEL_TIMEOUT)
        core::log_msg(core::LOG_INFO, "proxy timeout...");
    else if (rc == TUNNEL_WAIT_FAILED)
        core::log_msg(core::LOG_INFO, "proxy error: %s", platform::socket_error_text(err).c_str());
    else if (rc == 0)
        core::log_msg(core::LOG_WARN, "Connection closed by proxy...");
    else
        core::log_msg(core::LOG_WARN, "Proxy error: %s", platform::socket_error_text(err).c_str());
    return false;
}

// Reads a reply header byte by byte up to its empty line; false after
// logging why it failed. A header that has not ended within the buffer is
// refused: what follows it would otherwise reach the session as binkp.
bool read_reply(const tunnel_request& r, std::string* reply)
{
    reply->clear();
    while (reply->size() < buffer_limit) {
        unsigned char c = 0;
        if (!proxy_read_byte(r, &c)) return false;
        *reply += static_cast<char>(c);
        const std::size_t n = reply->size();
        if ((n >= 4 && reply->compare(n - 4, 4, "\r\n\r\n") == 0) ||
            (n >= 2 && reply->compare(n - 2, 2, "\n\n") == 0))
            return true;
    }
    core::log_msg(core::LOG_WARN, "Bad reply from proxy (no end of header in %zu bytes)", buffer_limit);
    return false;
}

bool same_without_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && core::text_nicmp(a.data(), b.data(), a.size()) == 0;
}

// The values of the reply's header lines named `name` (without case), in
// order, each without the blanks before it; the status line is no header.
std::vector<std::string_view> header_values(std::string_view reply, std::string_view name)
{
    std::vector<std::string_view> values;
    std::size_t from = reply.find('\n');
    while (from != std::string_view::npos && from + 1 < reply.size()) {
        const std::size_t start = from + 1;
        from = reply.find('\n', start);
        std::string_view line = reply.substr(start, from == std::string_view::npos ? from : from - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !same_without_case(line.substr(0, colon), name)) continue;
        std::string_view value = line.substr(colon + 1);
        const std::size_t first = value.find_first_not_of(header_blanks);
        values.push_back(first == std::string_view::npos ? std::string_view() : value.substr(first));
    }
    return values;
}

// A body announced by Content-Length is read and dropped before the next
// request goes out on the same connection; false after logging why not.
bool skip_body(const tunnel_request& r, const std::string& reply)
{
    const std::vector<std::string_view> lengths = header_values(reply, content_length);
    if (lengths.empty()) return true;
    const long length = std::strtol(std::string(lengths.front()).c_str(), nullptr, 10);
    if (length > body_limit) {
        core::log_msg(core::LOG_WARN, "Bad reply from proxy (body of %ld bytes)", length);
        return false;
    }
    unsigned char c = 0;
    for (long left = length; left > 0; --left)
        if (!proxy_read_byte(r, &c)) return false;
    return true;
}

// The code of a status line "HTTP/x.y NNN reason" read from its place (the
// blank after it included); -1 when the line has no such form.
int status_code(const std::string& line)
{
    const std::size_t blank = line.find(' ');
    const std::size_t digits = blank + 1;
    if (line.compare(0, status_prefix.size(), status_prefix) != 0 || blank == std::string::npos ||
        line.size() < digits + status_code_digits + 1 || line[digits + status_code_digits] != ' ')
        return -1;
    int code = 0;
    for (std::size_t i = digits; i < digits + status_code_digits; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

// A request line that does not fit the buffer fails the negotiation, named
// by the authorisation text without its password.
int request_too_long(const std::string& auth)
{
    core::log_msg(core::LOG_WARN, "Invalid username/password/host/domain string (%s) %d",
                  auth_without_password(auth).c_str(), -1);
    return EACCES;
}

// The Base64 challenge of the first "Proxy-Authenticate: NTLM <challenge>"
// (the scheme without case, blanks between): its Base64 characters up to
// the first other one, empty when none; false when no header offers NTLM.
bool ntlm_challenge(const std::string& reply, std::string* challenge)
{
    for (const std::string_view name : challenge_headers) {
        for (const std::string_view value : header_values(reply, name)) {
            const std::size_t blank = value.find_first_of(header_blanks);
            if (blank == std::string_view::npos || !same_without_case(value.substr(0, blank), ntlm_scheme))
                continue;
            std::string_view rest = value.substr(blank);
            rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(header_blanks)));
            *challenge = std::string(rest.substr(0, rest.find_first_not_of(base64_chars)));
            return true;
        }
    }
    return false;
}

bool send_request(const tunnel_request& r, const request& req)
{
    const int err = send_all(r.fd, req.sent);
    if (err != 0) {
        core::log_msg(core::LOG_INFO, "Send to proxy error: %s", platform::socket_error_text(err).c_str());
        return false;
    }
    core::log_msg(core::LOG_BLOCK, "sent proxy sockfd %d request: %s", r.fd, log_safe(req.shown).c_str());
    return true;
}

}  // namespace

namespace {

// The first request: the CONNECT line and the header lines of the
// authorisation; false when a line does not fit.
bool first_request(const tunnel_request& r, const tunnel_text& p, auth_kind kind, request* req)
{
    if (!req->add(connect_line(r, kind == AUTH_NTLM ? HTTP_1_1 : HTTP_1_0))) return false;
    if (kind == AUTH_NTLM) {
        std::string type1;
        ntlm_type1(p.auth, &type1);
        if (!req->add("Connection: keep-alive\r\n") ||
            !req->add("Proxy-Authorization: NTLM " + type1 + "\r\n", "Proxy-Authorization: NTLM \r\n"))
            return false;
    } else if (kind == AUTH_BASIC) {
        std::string plain = p.auth;
        const std::size_t slash = plain.find('/');
        if (slash != std::string::npos) plain[slash] = ':';
        const std::string b64 =
            base64_encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
        if (!req->add("Proxy-Authorization: basic " + b64 + "\r\n", "Proxy-Authorization: basic \r\n"))
            return false;
    }
    return req->add("\r\n");
}

// The NTLM answer to the challenge in the first reply, on the same
// connection; the second reply replaces the first. EACCES after logging.
int ntlm_round(const tunnel_request& r, const tunnel_text& p, const std::string& challenge,
               std::string* reply)
{
    if (!skip_body(r, *reply)) return EACCES;
    std::string type3;
    const int rc = ntlm_type3(p.auth, challenge, &type3);
    if (rc == NTLM_BAD_CHALLENGE) {
        core::log_msg(core::LOG_WARN, "NTLM challenge from proxy too short");
        return EACCES;
    }
    if (rc != 0) {
        core::log_msg(core::LOG_WARN, "Invalid username/password/host/domain string (%s) %d",
                      auth_without_password(p.auth).c_str(), rc);
        return EACCES;
    }
    request second;
    if (!second.add(connect_line(r, HTTP_1_1)) ||
        !second.add("Proxy-Authorization: NTLM " + type3 + "\r\n\r\n", "Proxy-Authorization: NTLM \r\n\r\n"))
        return request_too_long(p.auth);
    if (!send_request(r, second)) return EACCES;
    return read_reply(r, reply) ? 0 : EACCES;
}

}  // namespace

int http_negotiate(const tunnel_request& r)
{
    const tunnel_text p = split_tunnel_text(r.proxy.substr(0, buffer_limit));
    core::log_msg(core::LOG_INFO, "connected to proxy %s", p.server.c_str());
    const auth_kind kind = auth_of(p);
    ntlm_auth parts;
    const int split = kind == AUTH_NTLM ? split_ntlm_auth(p.auth, &parts) : 0;
    if (split != 0) {
        // NTLM needs user, password, host and domain; with fewer parts the
        // password would go out as a workstation name.
        core::log_msg(core::LOG_WARN, "Invalid username/password/host/domain string (%s) %d",
                      auth_without_password(p.auth).c_str(), split);
        return EACCES;
    }
    request req;
    if (!first_request(r, p, kind, &req)) return request_too_long(p.auth);
    if (!send_request(r, req)) return EACCES;
    std::string reply;
    if (!read_reply(r, &reply)) return EACCES;

    std::string challenge;
    if (kind == AUTH_NTLM && ntlm_challenge(reply, &challenge)) {
        const int rc = ntlm_round(r, p, challenge, &reply);
        if (rc != 0) return rc;
    }

    std::string status = reply.substr(0, reply.find('\n'));
    if (!status.empty() && status.back() == '\r') status.pop_back();
    if (status_code(status) == HTTP_OK) return 0;
    core::log_msg(core::LOG_WARN, "Connection rejected by proxy (%s)", log_safe(status).c_str());
    return EACCES;
}

namespace {

constexpr tunnel_link proxy_chain[] = {http_negotiate};

}  // namespace

bool proxy_serves(const call_target& t) { return t.tunnelled() && !t.proxy.empty() && t.socks.empty(); }

connect_outcome connect_proxy(const call_target& t, const std::string& host, const std::string& port,
                              connection* link)
{
    return connect_tunnel(t, host, port, link, proxy_chain);
}

}  // namespace mavex::net
