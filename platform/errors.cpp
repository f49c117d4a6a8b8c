#include "platform/errors.h"

#include <cerrno>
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

std::string socket_error_text(int err) { return error_text(err); }

}  // namespace mavex::platform
