/*
 * Checks that the server managers' hooks and the spool's error hook are stored in one shared table
 * keyed by hook id. It checks that set_manager_hooks fills the on_call slot from its struct, and
 * that passing null to either setter empties its slot again.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/script_hooks.h"
#include "net/manager_hooks.h"
#include "spool/hold_try.h"

namespace mavex::net {
namespace {

int refuse_call(core::ftn_node*, core::config_record*, std::string*, std::string*, std::string*) { return 0; }
int note_error(core::config_record*, const core::ftn_addr*, const char*, int) { return 0; }

TEST(manager_hook_rows, the_managers_and_the_spool_register_in_the_same_table)
{
    // Only the third member, on_call, is given; the first two stay null.
    manager_hooks managers{nullptr, nullptr, &refuse_call};
    set_manager_hooks(&managers);
    spool::set_on_error_hook(&note_error);
    EXPECT_EQ(core::hook_find<decltype(managers.on_call)>(core::hook_id::on_call), &refuse_call);
    EXPECT_EQ(core::hook_find<spool::on_error_fn>(core::hook_id::on_error), &note_error);
    EXPECT_EQ(manager_hooks_in_force().on_call, &refuse_call);
    set_manager_hooks(nullptr);
    spool::set_on_error_hook(nullptr);
    EXPECT_EQ(core::hook_slot(core::hook_id::on_call), nullptr);
    EXPECT_EQ(core::hook_slot(core::hook_id::on_error), nullptr);
    EXPECT_EQ(manager_hooks_in_force().on_call, nullptr);
}

}  // namespace
}  // namespace mavex::net
