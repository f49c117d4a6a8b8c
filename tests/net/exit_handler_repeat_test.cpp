// A second run of the exit handler (the service's stop thread and the
// at-exit list both run it) waits until the first has finished its
// clean-up, does the work no second time and says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/sync.h"
#include "net/exit_handler.h"
#include "tests/net/net_fixture.h"

namespace mavex::net {
namespace {

using namespace std::chrono_literals;

class exit_handler_repeat : public net_fixture {};

TEST_F(exit_handler_repeat, a_second_run_returns_only_after_the_first_run_ended)
{
    if (core::exit_event == nullptr) core::sync_event_create(&core::exit_event);
    if (core::wakecmgr_event == nullptr) core::sync_event_create(&core::wakecmgr_event);
    n_clients = 1;  // a call thread still running keeps the first run waiting
    std::atomic<bool> second_done{false};
    std::thread first([] { exitfunc(); });
    std::this_thread::sleep_for(300ms);
    std::thread second([&] {
        exitfunc();
        second_done = true;
    });
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(second_done.load()) << "the second run returned while the first was still cleaning up";
    worker_ended(n_clients);
    first.join();
    second.join();
    EXPECT_EQ(count_logged(core::LOG_TRACE, "exitfunc()"), 1);
    EXPECT_EQ(count_logged(core::LOG_BLOCK, "exitfunc() repeated call, return from exitfunc()"), 1);
}

}  // namespace
}  // namespace mavex::net
