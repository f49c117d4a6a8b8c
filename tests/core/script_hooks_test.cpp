/*
 * Checks the hook table that maps each hook id to its script name, a caller and a storage slot,
 * and the calls that fill and read those slots. The first test pins the row order to the bit order
 * of the hook mask; the second installs two functions, reads them back and clears them. The last
 * shows that the logger's log_set_hook and a direct hook_install on the on_log row use the same
 * slot, so either one filters log lines. The slots are shared process state, so each test empties
 * what it filled before it ends.
 */
#include "core/script_hooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"

namespace mavex::core {
namespace {

// Row i of the table is bit i of the hook mask: the order is fixed.
TEST(hook_table, lists_every_hook_in_mask_order_under_its_script_name)
{
    const char* const names[] = {
        "on_start",      "on_exit",     "on_call",      "on_error",    "on_handshake", "after_handshake",
        "after_session", "before_recv", "after_recv",   "before_send", "after_sent",   "on_log",
        "on_send",       "on_recv",     "setup_rlimit", "need_reload", "config_loaded"};
    // Ties the length of the name list to HOOK_COUNT at compile time, so a hook added to the table
    // without a name here fails the build.
    static_assert(std::size(names) == HOOK_COUNT);
    for (int i = 0; i < HOOK_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(static_cast<int>(hook_table[i].id), i);
        EXPECT_STREQ(hook_table[i].name, names[i]);
        EXPECT_NE(hook_table[i].caller, nullptr);
        EXPECT_NE(hook_table[i].slot, nullptr);
        // Each slot must differ from those of all earlier rows, so no two hooks share storage.
        for (int j = 0; j < i; ++j) EXPECT_NE(hook_table[i].slot, hook_table[j].slot);
    }
}

using need_reload_like = int (*)(int);
int answer_one(int) { return 1; }
int answer_two(int) { return 2; }

TEST(hook_table, a_filled_slot_gives_back_its_function_and_leaves_the_others_empty)
{
    // Every slot must start empty, which holds only if earlier tests cleared what they installed;
    // this test clears its two slots at the end for the same reason.
    for (const hook_row& row : hook_table) EXPECT_EQ(hook_slot(row.id), nullptr) << row.name;
    hook_install(hook_id::need_reload, &answer_one);
    hook_install(hook_id::config_loaded, &answer_two);
    auto fn = hook_find<need_reload_like>(hook_id::need_reload);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(0), 1);
    EXPECT_EQ(hook_find<need_reload_like>(hook_id::config_loaded)(0), 2);
    EXPECT_EQ(hook_slot(hook_id::on_start), nullptr);
    // The template argument is spelled out because nullptr alone gives hook_install no function
    // type to deduce.
    hook_install<need_reload_like>(hook_id::need_reload, nullptr);
    hook_install<need_reload_like>(hook_id::config_loaded, nullptr);
    EXPECT_EQ(hook_find<need_reload_like>(hook_id::need_reload), nullptr);
    EXPECT_EQ(hook_slot(hook_id::config_loaded), nullptr);
}

// Returns 0 when the text contains "secret" and 1 otherwise; the test shows that a 0 from the
// on_log hook drops the line.
int drop_secret(char* text, size_t, int*) { return std::strstr(text, "secret") == nullptr; }

// The logger registers and finds its hook in the on_log row.
TEST(hook_table, the_logger_keeps_its_hook_in_the_on_log_row)
{
    std::vector<std::string> lines;
    log_capture([&](int, const std::string& text) { lines.push_back(text); });
    log_set_hook(&drop_secret);
    EXPECT_EQ(hook_find<log_hook_fn>(hook_id::on_log), &drop_secret);
    log_msg(LOG_ERROR, "a secret line");
    log_set_hook(nullptr);
    EXPECT_EQ(hook_slot(hook_id::on_log), nullptr);
    hook_install(hook_id::on_log, &drop_secret);
    log_msg(LOG_ERROR, "another secret");
    log_msg(LOG_ERROR, "a plain line");
    hook_install<log_hook_fn>(hook_id::on_log, nullptr);
    log_msg(LOG_ERROR, "a secret after the hook");
    log_capture(nullptr);
    // Traced: "a secret line" and "another secret" are dropped while drop_secret is installed, "a
    // plain line" passes it, and the last line passes because the slot was cleared first.
    EXPECT_EQ(lines, (std::vector<std::string>{"a plain line", "a secret after the hook"}));
}

}  // namespace
}  // namespace mavex::core
