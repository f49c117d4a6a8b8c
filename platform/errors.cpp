#include "platform/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace mavex::platform {

namespace {

struct errno_pair {
    int err;
    int wsa;
};

// EPIPE is what a send to a connection the peer has closed reports here;
// WinSock reports that case as a reset.
const errno_pair errno_map[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

thread_local int last_sock_error = 0;

struct fixed_text {
    int code;
    const char* text;
};

#define W32ERR(code, msg)                      \
    {                                          \
        code, "{W32 API error " #code "} " msg \
    }

const fixed_text wsa_texts[] = {
    W32ERR(10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall"),
    W32ERR(10009, "The file handle supplied is not valid"),
    W32ERR(10013,
           "An attempt was made to access a socket in a way forbidden by its access "
           "permissions"),
    W32ERR(10014,
           "The system detected an invalid pointer address in attempting to use a "
           "pointer argument in a call"),
    W32ERR(10022, "An invalid argument was supplied"),
    W32ERR(10024, "Too many open sockets"),
    W32ERR(10035, "A non-blocking socket operation could not be completed immediately"),
    W32ERR(10036, "A blocking operation is currently executing"),
    W32ERR(10037,
           "An operation was attempted on a non-blocking socket that already had an "
           "operation in progress"),
    W32ERR(10038, "An operation was attempted on something that is not a socket"),
    W32ERR(10039, "A required address was omitted from an operation on a socket"),
    W32ERR(10040,
           "A message sent on a datagram socket was larger than the internal message "
           "buffer or some other network limit, or the buffer used to receive a "
           "datagram into was smaller than the datagram itself"),
    W32ERR(10041,
           "A protocol was specified in the socket function call that does not "
           "support the semantics of the socket type requested"),
    W32ERR(10042,
           "An unknown, invalid, or unsupported option or level was specified in a "
           "getsockopt or setsockopt call"),
    W32ERR(10043,
           "The requested protocol has not been configured into the system, or no "
           "implementation for it exists"),
    W32ERR(10044,
           "The support for the specified socket type does not exist in this address "
           "family"),
    W32ERR(10045,
           "The attempted operation is not supported for the type of object "
           "referenced"),
    W32ERR(10046,
           "The protocol family has not been configured into the system or no "
           "implementation for it exists"),
    W32ERR(10047, "An address incompatible with the requested protocol was used"),
    W32ERR(10048,
           "Only one usage of each socket address (protocol/network address/port) is "
           "normally permitted"),
    W32ERR(10049, "The requested address is not valid in its context"),
    W32ERR(10050, "A socket operation encountered a dead network"),
    W32ERR(10051, "A socket operation was attempted to an unreachable network"),
    W32ERR(10052,
           "The connection has been broken due to keep-alive activity detecting a "
           "failure while the operation was in progress"),
    W32ERR(10053,
           "An established connection was aborted by the software in your host "
           "machine"),
    W32ERR(10054, "An existing connection was forcibly closed by the remote host"),
    W32ERR(10055, "No buffer space available"),
    W32ERR(10056, "A connect request was made on an already connected socket"),
    W32ERR(10057, "Socket is not connected"),
    W32ERR(10058, "Can't send after socket shutdown"),
    W32ERR(10059, "Too many references to some kernel object"),
    W32ERR(10060, "Connection timed out"),
    W32ERR(10061, "Connection refused"),
    W32ERR(10062, "Cannot translate name"),
    W32ERR(10063, "Name component or name was too long"),
    W32ERR(10064, "A socket operation failed because the destination host was down"),
    W32ERR(10065, "A socket operation was attempted to an unreachable host"),
    W32ERR(10066, "Cannot remove a directory that is not empty"),
    W32ERR(10067,
           "A Windows Sockets implementation may have a limit on the number of "
           "applications that may use it simultaneously."),
    W32ERR(10070, "File handle reference is no longer available."),
    W32ERR(10071, "Item is not available locally."),
    W32ERR(10091,
           "WSAStartup cannot function at this time because the underlying system it "
           "uses to provide network services is currently unavailable."),
    W32ERR(10092, "The Windows Sockets version requested is not supported."),
    W32ERR(10093, "Either the application has not called WSAStartup, or WSAStartup failed."),
    W32ERR(10101,
           "Returned by WSARecv or WSARecvFrom to indicate the remote party has "
           "initiated a graceful shutdown sequence."),
    W32ERR(11001, "No such host is known."),
    W32ERR(11002,
           "This is usually a temporary error during hostname resolution and means "
           "that the local server did not receive a response from an authoritative "
           "server."),
};

#undef W32ERR

}  // namespace

int wsa_from_errno(int err)
{
    for (const auto& p : errno_map)
        if (p.err == err) return p.wsa;
    return err;
}

int sock_last_error() { return last_sock_error; }

void sock_set_last_error(int code) { last_sock_error = code; }

int sock_save_errno()
{
    last_sock_error = wsa_from_errno(errno);
    return last_sock_error;
}

bool errno_text(int err, std::string* text)
{
    // strerror invents "Unknown error N" for numbers it does not know; the
    // name table tells the known ones apart.
    if (strerrorname_np(err) == nullptr) return false;
    char buf[256];
    *text = strerror_r(err, buf, sizeof buf);
    return true;
}

std::string error_text(int err)
{
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // GNU form: may return a constant text
}

const char* wsa_fixed_text(int code)
{
    for (const auto& t : wsa_texts)
        if (t.code == code) return t.text;
    return nullptr;
}

std::string w32_code_text(int code)
{
    std::string message;
    if (!errno_text(code, &message)) message = "Unknown Win32API error";
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "{W32 API error %u} ", static_cast<unsigned>(code));
    std::string text = prefix + message;
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

std::string socket_error_text(int err)
{
    const int code = wsa_from_errno(err);
    if (const char* fixed = wsa_fixed_text(code)) return fixed;
    return w32_code_text(code);
}

}  // namespace mavex::platform
