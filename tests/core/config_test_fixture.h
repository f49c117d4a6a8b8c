// Shared fixture of the configuration tests: a temporary directory to write
// configuration files into, the log lines captured while reading, and
// readers of a whole configuration or of single lines into a fresh record.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/config_read.h"
#include "core/config_record.h"
#include "core/log.h"
#include "core/options.h"

namespace mavex::core::testing {

class config_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mavex-config-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        log_setup(-2, -2, nullptr, nullptr);
        log_capture([this](int level, const std::string& text) {
            std::lock_guard<std::mutex> g(mu_);
            lines_.emplace_back(level, text);
        });
        use_options(options{});
    }

    void TearDown() override
    {
        log_capture(nullptr);
        log_setup(1, 1, nullptr, nullptr);
        options_.reset();
        config_set_current(nullptr);
        work_config = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

public:
    // Reads that follow see `rec` as the command-line options, until the
    // next call or the end of the test.
    void use_options(options rec)
    {
        options_.reset();
        options_.emplace(std::move(rec));
    }

    // Writes a file below the temporary directory; returns its path.
    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir_ + "/" + name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string mkdir(const std::string& name)
    {
        std::string path = dir_ + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }

    // A configuration that passes every check, for the tests to extend.
    std::string base_config() const
    {
        return "domain fidonet " + dir_ +
               "/outbound 2\n"
               "address 2:5020/9999\n"
               "sysname \"Test System\"\n"
               "sysop \"Test Sysop\"\n"
               "location Somewhere\n"
               "nodeinfo 115200,TCP,BINKP\n"
               "inbound " +
               dir_ + "\n";
    }

    // Reads `text` as one file into a fresh record (no checks): the reader's
    // result; the record stays in rec_ for inspection.
    int read_text(const std::string& text, const std::string& name = "test.cfg")
    {
        std::string path = write(name, text);
        rec_ = std::make_unique<config_record>();
        config_set_defaults(*rec_);
        work_config = rec_.get();
        config_file_name = "<command line>";
        config_line_no = 0;
        include_depth = 0;
        int rc = config_read_file(path.c_str());
        work_config = nullptr;
        return rc;
    }

    // Reads and checks a whole configuration; the caller releases it.
    config_record* load(const std::string& text, const std::string& name = "main.cfg")
    {
        return config_read(write(name, text).c_str());
    }

    std::vector<std::pair<int, std::string>> lines()
    {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }

    void clear_lines()
    {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }

    bool logged(const std::string& text)
    {
        for (const auto& l : lines())
            if (l.second == text) return true;
        return false;
    }

    int count_logged(const std::string& text)
    {
        int n = 0;
        for (const auto& l : lines())
            if (l.second == text) ++n;
        return n;
    }

    // The message that followed the error header, or "" when none.
    std::string last_error()
    {
        auto all = lines();
        for (size_t i = all.size(); i-- > 1;)
            if (all[i - 1].first == LOG_PROGRESS) return all[i].second;
        return "";
    }

    std::string last_header()
    {
        auto all = lines();
        for (size_t i = all.size(); i-- > 0;)
            if (all[i].first == LOG_PROGRESS) return all[i].second;
        return "";
    }

    std::string dir_;
    std::optional<options_for_test> options_;
    std::unique_ptr<config_record> rec_;
    std::mutex mu_;
    std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace mavex::core::testing
