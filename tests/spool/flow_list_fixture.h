// flow_list_fixture: a temporary tree (outbound/ and files/ under `root`),
// a configuration with the domain "fidonet" (outbound <root>/outbound), the
// lists a sending session keeps for its flow lists, and a capture of the
// log lines, for the tests of flow-list reading and marking.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "platform/owners.h"
#include "spool/flow_list.h"
#include "tests/spool/spool_fixture.h"
#include "tests/support/fidonet_domain.h"

namespace spool_test {

// What a sending session keeps for the flow lists it sends from.
struct flow_lists {
    mavex::spool::flo_list_indexes flo_indexes;
    std::vector<std::string> nosend_list;
    std::vector<std::string> after_success;  // files of action 's'
    mavex::platform::file_owner reading;     // the list being read line by line
    std::string reading_path;
};

struct FlowListFixture : ::testing::Test {
    std::string root;
    mavex::core::config_record cfg;
    flow_lists s;
    std::vector<std::string> lines;

    void SetUp() override
    {
        char dir[] = "/tmp/mavex-flow-list-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        for (const char* sub : {"outbound", "files"}) std::filesystem::create_directories(at(sub));
        mavex::test_support::add_fidonet_domain(&cfg, root);
        mavex::core::log_capture([this](int, const std::string& text) { lines.push_back(text); });
    }

    void TearDown() override
    {
        mavex::core::log_capture(nullptr);
        s.reading.reset();
        std::filesystem::remove_all(root);
    }

    std::string at(const std::string& rel) const { return root + "/" + rel; }

    bool logged(const std::string& text) const
    {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    // Sets the time of path back by seconds, as if nobody had written it
    // since.
    static void age(const std::string& path, int seconds)
    {
        struct timeval tv[2] = {};
        tv[0].tv_sec = tv[1].tv_sec = time(nullptr) - seconds;
        ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
    }

    // The modification time of path, to the nanosecond ({0, 0} when it
    // cannot be read), and setting it to exactly t.
    static struct timespec mtime_of(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mtim : timespec{0, 0};
    }
    static void set_exact_mtime(const std::string& path, const struct timespec& t)
    {
        const struct timespec times[2] = {t, t};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    // The session's side, as the spool takes it.
    mavex::spool::flow_session flow()
    {
        return {&s.flo_indexes,    &s.nosend_list,  &s.after_success,
                &cfg.ftrans_pairs, s.reading.get(), s.reading_path.c_str()};
    }
};

}  // namespace spool_test
