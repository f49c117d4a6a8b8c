/*
 * Checks that session hooks are kept only in core's hook rows: a table given to set_session_hooks
 * fills the rows by hook_id, session_hooks_in_force reads them back including one installed
 * through core::hook_install, and set_session_hooks(nullptr) empties every row.
 */
#include <gtest/gtest.h>

#include "core/script_hooks.h"
#include "protocol/session/hooks.h"

namespace mavex::protocol {
namespace {

// Stub hooks whose addresses are compared; their bodies never run here.
int veto_all(session_state*, int, const char*, const char*) { return 0; }
void seen(session_state*, const char*, int) {}
int skip_file(session_state*, long long) { return 2; }
void lower_limit(session_state*, const char*, unsigned* limit) { *limit = 1; }
int defines(const core::config_record*) { return 1; }

// The session hooks are rows of core's hook table: what the script layer
// installs through set_session_hooks is in those rows, and what a row holds
// is what a session finds.
TEST(session_hook_rows, installed_hooks_sit_in_their_rows_and_are_read_back_from_them)
{
    // Value-initialised, so members left unset are null, and a null member leaves its row empty,
    // as after_recv shows.
    session_hooks table{};
    table.on_send = &veto_all;
    table.on_recv = &seen;
    table.before_recv = &skip_file;
    table.defines_on_handshake = &defines;
    set_session_hooks(&table);
    EXPECT_EQ(core::hook_find<decltype(table.on_send)>(core::hook_id::on_send), &veto_all);
    EXPECT_EQ(core::hook_find<decltype(table.on_recv)>(core::hook_id::on_recv), &seen);
    EXPECT_EQ(core::hook_find<decltype(table.before_recv)>(core::hook_id::before_recv), &skip_file);
    EXPECT_EQ(core::hook_slot(core::hook_id::after_recv), nullptr);

    // A row installed directly in core still appears in session_hooks_in_force, so that view is
    // read from the rows, not from the table passed earlier.
    core::hook_install(core::hook_id::setup_rlimit, &lower_limit);
    const session_hooks& in_force = session_hooks_in_force();
    EXPECT_EQ(in_force.on_send, &veto_all);
    EXPECT_EQ(in_force.before_recv, &skip_file);
    EXPECT_EQ(in_force.setup_rlimit, &lower_limit);
    EXPECT_EQ(in_force.defines_on_handshake, &defines);
    EXPECT_EQ(in_force.after_session, nullptr);

    // nullptr clears even the setup_rlimit row that was installed directly.
    set_session_hooks(nullptr);
    const session_hooks& none = session_hooks_in_force();
    EXPECT_EQ(none.on_send, nullptr);
    EXPECT_EQ(none.setup_rlimit, nullptr);
    EXPECT_EQ(none.defines_on_handshake, nullptr);
    EXPECT_EQ(core::hook_slot(core::hook_id::before_recv), nullptr);
}

}  // namespace
}  // namespace mavex::protocol
