// Test helper: the logger's lines, caught while a log_lines object lives.
//
// The constructor routes every line that passes the logger's filters here
// (level and text), the destructor turns that off again. Lines may come
// from any thread; every look-up takes the lock.
//   has(level, text)          a line with exactly this level and text
//   count(level, text)        how many such lines
//   has_prefix(level, prefix) a line of this level starting with prefix
//   all()                     a copy of every line so far, in order
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"

namespace mavex::test_support {

class log_lines {
public:
    using line = std::pair<int, std::string>;

    log_lines()
    {
        core::log_capture([this](int level, const std::string& text) {
            std::lock_guard<std::mutex> g(mutex_);
            lines_.emplace_back(level, text);
        });
    }
    ~log_lines() { core::log_capture(nullptr); }
    log_lines(const log_lines&) = delete;
    log_lines& operator=(const log_lines&) = delete;

    bool has(int level, const std::string& text) const { return count(level, text) > 0; }

    int count(int level, const std::string& text) const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return static_cast<int>(std::count(lines_.begin(), lines_.end(), line(level, text)));
    }

    bool has_prefix(int level, const std::string& prefix) const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const line& l) { return l.first == level && l.second.rfind(prefix, 0) == 0; });
    }

    std::vector<line> all() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<line> lines_;
};

}  // namespace mavex::test_support
