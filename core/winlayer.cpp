#include "core/winlayer.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/flags.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/xalloc.h"
#include "platform/disk.h"
#include "platform/errors.h"
#include "platform/signals.h"
#include "platform/thread.h"

namespace mavex::core {

// ---- exit handler and console control events -----------------------------

namespace {

void (*exit_handler_fn)() = nullptr;
std::atomic<unsigned long> exit_owner{0};
std::mutex break_mutex;
bool break_installed = false;

// The first thread to reach the at-exit list runs the exit handler. The gate
// is registered just before it, so it runs right after it: a second thread
// that calls exit meanwhile takes the gate from the list and waits there
// until the first thread's exit ends the process, instead of running the
// remaining at-exit handlers under the feet of the first.
extern "C" void run_exit_handler()
{
    exit_owner.store(platform::thread_id());
    exit_handler_fn();
}

extern "C" void exit_gate()
{
    unsigned long owner = exit_owner.load();
    if (owner == 0 || owner == platform::thread_id())
        return;
    for (;;)
        pause();
}

// Windows services do not exist here.
int running_as_service() { return 0; }

[[noreturn]] void end_process() { std::exit(0); }

}  // namespace

int set_break_handlers(void (*exit_handler)())
{
    std::lock_guard<std::mutex> hold(break_mutex);
    if (!break_installed && exit_handler) {
        exit_handler_fn = exit_handler;
        if (std::atexit(exit_gate) != 0 || std::atexit(run_exit_handler) != 0)
            return 0;
        break_installed = true;
    }
    return platform::signals_start(SigHandlerNT) == 0 ? 1 : 0;
}

int SigHandlerNT(unsigned long event)
{
    log_msg(10, "SigHandlerNT(%lu)", event);
    log_msg(10, "SigHandler(%lu)", event);
    switch (event) {
    case platform::CONSOLE_KEYBOARD:
    case platform::CONSOLE_BREAK:
        log_msg(LOG_ERROR, "Interrupted by keyboard");
        end_process();
    case platform::CONSOLE_CLOSE:
        log_msg(LOG_ERROR, "Interrupted by Close");
        exit_flag = 1;
        return 1;
    case platform::CONSOLE_LOGOFF:
        if (running_as_service())
            return 1;
        log_msg(LOG_ERROR, "Interrupted by LogOff");
        end_process();
    case platform::CONSOLE_SHUTDOWN:
        log_msg(LOG_ERROR, "Interrupted by Shutdown");
        end_process();
    default:
        log_msg(LOG_ERROR, "Interrupted by unknown signal %lu", event);
        end_process();
    }
}

// ---- free disk space -----------------------------------------------------

std::uint32_t free_kib(std::uint64_t bytes)
{
    const std::uint32_t too_big = 4294967295U;
    std::uint64_t high = bytes >> 32;
    if (high > 1023) {
        log_msg(6,
                "GetDiskFreeSpaceEx() returns too big value (%lu*2^32) and getfree() is "
                "return ULONG_MAX (%lu)",
                static_cast<unsigned long>(high), static_cast<unsigned long>(too_big));
        return too_big;
    }
    return static_cast<std::uint32_t>(bytes / 1024);
}

std::uint32_t getfree(const char* path)
{
    std::uint64_t bytes = 0;
    int err = platform::disk_free_bytes(path, &bytes);
    if (err != 0) {
        log_msg(LOG_ERROR, "GetDiskFreeSpace error: return code = %lu",
                static_cast<unsigned long>(err));
        return 4294967295U;
    }
    return free_kib(bytes);
}

// ---- error texts ---------------------------------------------------------

namespace {

struct fixed_text {
    unsigned code;
    const char* text;
};

#define W32ERR(code, msg) {code, "{W32 API error " #code "} " msg}

const fixed_text wsa_texts[] = {
    W32ERR(10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall"),
    W32ERR(10009, "The file handle supplied is not valid"),
    W32ERR(10013, "An attempt was made to access a socket in a way forbidden by its access "
                  "permissions"),
    W32ERR(10014, "The system detected an invalid pointer address in attempting to use a "
                  "pointer argument in a call"),
    W32ERR(10022, "An invalid argument was supplied"),
    W32ERR(10024, "Too many open sockets"),
    W32ERR(10035, "A non-blocking socket operation could not be completed immediately"),
    W32ERR(10036, "A blocking operation is currently executing"),
    W32ERR(10037, "An operation was attempted on a non-blocking socket that already had an "
                  "operation in progress"),
    W32ERR(10038, "An operation was attempted on something that is not a socket"),
    W32ERR(10039, "A required address was omitted from an operation on a socket"),
    W32ERR(10040, "A message sent on a datagram socket was larger than the internal message "
                  "buffer or some other network limit, or the buffer used to receive a "
                  "datagram into was smaller than the datagram itself"),
    W32ERR(10041, "A protocol was specified in the socket function call that does not "
                  "support the semantics of the socket type requested"),
    W32ERR(10042, "An unknown, invalid, or unsupported option or level was specified in a "
                  "getsockopt or setsockopt call"),
    W32ERR(10043, "The requested protocol has not been configured into the system, or no "
                  "implementation for it exists"),
    W32ERR(10044, "The support for the specified socket type does not exist in this address "
                  "family"),
    W32ERR(10045, "The attempted operation is not supported for the type of object "
                  "referenced"),
    W32ERR(10046, "The protocol family has not been configured into the system or no "
                  "implementation for it exists"),
    W32ERR(10047, "An address incompatible with the requested protocol was used"),
    W32ERR(10048, "Only one usage of each socket address (protocol/network address/port) is "
                  "normally permitted"),
    W32ERR(10049, "The requested address is not valid in its context"),
    W32ERR(10050, "A socket operation encountered a dead network"),
    W32ERR(10051, "A socket operation was attempted to an unreachable network"),
    W32ERR(10052, "The connection has been broken due to keep-alive activity detecting a "
                  "failure while the operation was in progress"),
    W32ERR(10053, "An established connection was aborted by the software in your host "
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
    W32ERR(10067, "A Windows Sockets implementation may have a limit on the number of "
                  "applications that may use it simultaneously."),
    W32ERR(10070, "File handle reference is no longer available."),
    W32ERR(10071, "Item is not available locally."),
    W32ERR(10091, "WSAStartup cannot function at this time because the underlying system it "
                  "uses to provide network services is currently unavailable."),
    W32ERR(10092, "The Windows Sockets version requested is not supported."),
    W32ERR(10093, "Either the application has not called WSAStartup, or WSAStartup failed."),
    W32ERR(10101, "Returned by WSARecv or WSARecvFrom to indicate the remote party has "
                  "initiated a graceful shutdown sequence."),
    W32ERR(11001, "No such host is known."),
    W32ERR(11002, "This is usually a temporary error during hostname resolution and means "
                  "that the local server did not receive a response from an authoritative "
                  "server."),
};

#undef W32ERR

// Entries are only ever added at the head and never removed before exit, so
// readers walk the list without the lock.
struct cache_entry {
    unsigned code;
    char* text;
    cache_entry* next;
};

std::atomic<cache_entry*> cache_head{nullptr};
std::once_flag cache_lock_once;

const char* find_cached(const cache_entry* from, const cache_entry* until, unsigned code)
{
    for (const cache_entry* e = from; e != until; e = e->next)
        if (e->code == code)
            return e->text;
    return nullptr;
}

char* blank_line_breaks(char* text)
{
    for (char* p = text; *p; ++p)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
    return text;
}

}  // namespace

const char* w32err_text(unsigned code)
{
    for (const auto& t : wsa_texts)
        if (t.code == code)
            return t.text;
    return w32err_cached(code);
}

const char* w32err_cached(unsigned code)
{
    cache_entry* seen = cache_head.load(std::memory_order_acquire);
    if (const char* hit = find_cached(seen, nullptr, code))
        return hit;
    std::call_once(cache_lock_once, [] { mutex_create(&w32err_lock); });
    guard hold(&w32err_lock);
    cache_entry* head = cache_head.load(std::memory_order_acquire);
    if (const char* hit = find_cached(head, seen, code))
        return hit;
    char* text = w32err_format(code);
    if (!text)
        return "Unknown W32 API error";
    auto* entry = static_cast<cache_entry*>(xalloc(sizeof(cache_entry)));
    *entry = cache_entry{code, text, head};
    cache_head.store(entry, std::memory_order_release);
    return text;
}

char* w32err_format(unsigned code)
{
    std::string message;
    if (!platform::errno_text(static_cast<int>(code), &message))
        message = "Unknown Win32API error";
    char prefix[40];
    int plen = std::snprintf(prefix, sizeof prefix, "{W32 API error %u} ", code);
    size_t mlen = message.size();
    // Plain malloc: without memory the bare system text is still worth having.
    auto* text = static_cast<char*>(std::malloc(plen + mlen + 1));
    if (text) {
        std::memcpy(text, prefix, plen);
        std::memcpy(text + plen, message.c_str(), mlen + 1);
    } else {
        text = static_cast<char*>(std::malloc(mlen + 1));
        if (!text)
            return nullptr;
        std::memcpy(text, message.c_str(), mlen + 1);
    }
    return blank_line_breaks(text);
}

void w32err_cache_free()
{
    cache_entry* e = cache_head.exchange(nullptr, std::memory_order_acq_rel);
    while (e) {
        cache_entry* next = e->next;
        xfree(e->text);
        xfree(e);
        e = next;
    }
    mutex_destroy(&w32err_lock);
}

// ---- socket layer and platform tests ---------------------------------------

// Nothing to start; a write to a peer that has gone must fail, not kill.
int sock_init()
{
    platform::signals_ignore_pipe();
    return 0;
}

int sock_deinit() { return 0; }

int is_win9x() { return 0; }

int is_winnt() { return 1; }

}  // namespace mavex::core
