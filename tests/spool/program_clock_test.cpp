// The ages of busy flags and partial files are measured with the program's
// clock, like every other time of the daemon.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/config_record.h"
#include "spool/busy.h"
#include "spool/partial_pairs.h"

namespace mavex::spool {
namespace {

using core::time64;

// Far from today, so that a reading of the system's clock shows.
const time64 file_time = 1000000000;
time64 scripted_now = 0;

core::clock_reading scripted_reading()
{
    core::clock_reading r{};
    r.utc.tv_sec = std::time_t(scripted_now);
    r.runtime = scripted_now;
    return r;
}

class ProgramClock : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mavex-spool-clock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        core::set_clock_source(scripted_reading);
    }
    void TearDown() override
    {
        core::set_clock_source(nullptr);
        std::remove((dir_ + "/a.hr").c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
};

TEST_F(ProgramClock, BusyFlagAgesUseIt)
{
    scripted_now = file_time + 42;
    EXPECT_EQ(bsy_system_time(), file_time + 42);
}

TEST_F(ProgramClock, PartialFileAgesUseIt)
{
    const std::string hr = dir_ + "/a.hr";
    std::FILE* f = std::fopen(hr.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    utimbuf times{file_time, file_time};
    ASSERT_EQ(utime(hr.c_str(), &times), 0);
    auto cfg = std::make_unique<core::config_record>();
    cfg->kill_old_partial_files = 60;

    const struct {
        time64 now;
        int old;
    } cases[] = {{file_time + 30, 0}, {file_time + 60, 0}, {file_time + 61, 1}, {file_time + 3600, 1}};
    for (const auto& c : cases) {
        scripted_now = c.now;
        EXPECT_EQ(partial_is_old(hr.c_str(), "a", 10, cfg.get()), c.old) << c.now - file_time;
    }
}

}  // namespace
}  // namespace mavex::spool
