#include "core/winlayer.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/flags.h"
#include "core/log.h"
#include "core/options.h"
#include "platform/disk.h"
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
    if (owner == 0 || owner == platform::thread_id()) return;
    for (;;) pause();
}

// The service layer installs a record saying SVC_RUNNING in the service.
int running_as_service() { return opts().service_flag == SVC_RUNNING ? 1 : 0; }

[[noreturn]] void end_process() { std::exit(0); }

}  // namespace

int set_break_handlers(void (*exit_handler)())
{
    std::lock_guard<std::mutex> hold(break_mutex);
    if (!break_installed && exit_handler) {
        exit_handler_fn = exit_handler;
        if (std::atexit(exit_gate) != 0 || std::atexit(run_exit_handler) != 0) return 0;
        break_installed = true;
    }
    return platform::signals_start(SigHandlerNT) == 0 ? 1 : 0;
}

void wait_for_exit_elsewhere()
{
    const unsigned long owner = exit_owner.load();
    if (owner == 0 || owner == platform::thread_id()) return;
    for (;;) pause();
}

int SigHandlerNT(unsigned long event)
{
    log_msg(LOG_BLOCK, "SigHandlerNT(%lu)", event);
    log_msg(LOG_BLOCK, "SigHandler(%lu)", event);
    switch (event) {
    case platform::CONSOLE_KEYBOARD:
    case platform::CONSOLE_BREAK:
        log_msg(LOG_ERROR, "Interrupted by keyboard");
        end_process();
    case platform::CONSOLE_CLOSE:
        // A hang-up ends the daemon as promptly as a shutdown: an exit flag
        // alone would wait for the server manager's next rescan.
        log_msg(LOG_ERROR, "Interrupted by Close");
        end_process();
    case platform::CONSOLE_LOGOFF:
        if (running_as_service()) return 1;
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
        log_msg(LOG_DETAIL,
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
        log_msg(LOG_ERROR, "GetDiskFreeSpace error: return code = %lu", static_cast<unsigned long>(err));
        return 4294967295U;
    }
    return free_kib(bytes);
}

// ---- socket layer and platform tests ---------------------------------------

// Nothing to start; a write to a peer that has gone must fail, not kill.
int sock_init()
{
    platform::signals_ignore_pipe();
    return 0;
}

int sock_deinit() { return 0; }

}  // namespace mavex::core
