// errors (platform): the one place that turns an error number into words,
// and socket error codes in the WinSock numbering.
//
// error_text(err) is the system's text of an errno value ("Unknown error N"
// for a number it does not know), made without shared state, so any thread
// may call it. errno_text(err, &text) stores the system's text for an errno
// value and returns true; false (text untouched) when the system does not
// know it.
// socket_error_text(err) is the log text of a failed socket call: the
// system's own words for errno value err, as every other error is logged
// ("Connection refused", never a Windows code or text).
// wsa_from_errno(err) maps an errno value to its WinSock code (ECONNREFUSED
// -> 10061, ETIMEDOUT -> 10060, ...); a value without a WinSock counterpart
// comes back unchanged. The last socket error is kept per thread:
// sock_last_error / sock_set_last_error read and write it, sock_save_errno
// stores the mapped code of the current errno and returns it.
#pragma once

#include <string>

namespace mavex::platform {

enum wsa_code : int {
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETOOMANYREFS = 10059,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAELOOP = 10062,
    WSAENAMETOOLONG = 10063,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAENOTEMPTY = 10066,
    WSAEPROCLIM = 10067,
    WSAEUSERS = 10068,
    WSAEDQUOT = 10069,
    WSAESTALE = 10070,
    WSAEREMOTE = 10071,
    WSASYSNOTREADY = 10091,
    WSAVERNOTSUPPORTED = 10092,
    WSANOTINITIALISED = 10093,
    WSAEDISCON = 10101,
    WSAHOST_NOT_FOUND = 11001,
    WSATRY_AGAIN = 11002,
};

int wsa_from_errno(int err);

int sock_last_error();
void sock_set_last_error(int code);
int sock_save_errno();

bool errno_text(int err, std::string* text);
std::string error_text(int err);

std::string socket_error_text(int err);

}  // namespace mavex::platform
