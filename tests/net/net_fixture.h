// Shared fixture of the socket and server-manager tests: the locks the net
// code takes, created once; the log lines caught while a test runs
// (count_logged, logged_prefix); and, on tear-down, a cleared exit flag and
// the listening sockets closed.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/flags.h"
#include "core/sync.h"
#include "net/sockets.h"
#include "tests/support/log_lines.h"

namespace mavex::net {

class net_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (core::mutex_var* m : {&core::vars_lock, &core::resolv_lock, &core::log_lock})
            if (*m == nullptr) core::mutex_create(m);
    }
    void TearDown() override
    {
        core::exit_flag = 0;
        close_listen_sockets();
    }

    int count_logged(int level, const std::string& text) { return log_.count(level, text); }
    bool logged_prefix(int level, const std::string& prefix) { return log_.has_prefix(level, prefix); }

private:
    test_support::log_lines log_;
};

}  // namespace mavex::net
