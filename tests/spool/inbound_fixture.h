// What the inbound tests share: a file as a remote offers it, its partial
// written and moved as a reception would, and the names a directory holds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/config.h"
#include "platform/owners.h"
#include "spool/inbound.h"
#include "spool/partial_pairs.h"

namespace spool_test {

inline mavex::spool::incoming_file offer(const char* netname, std::uint64_t size,
                                         std::int64_t mtime = 1700000000)
{
    mavex::spool::incoming_file f;
    f.netname = netname;
    f.size = size;
    f.mtime = mtime;
    f.start = mavex::core::current_time();
    return f;
}

// Receives data into the partial of f (appending), leaving it closed.
inline ::testing::AssertionResult partial_written(const mavex::spool::incoming_file& f,
                                                  const std::string& data,
                                                  const mavex::spool::inbound_session& s,
                                                  mavex::core::config_record* cfg)
{
    mavex::platform::file_owner fp = mavex::spool::open_partial(f, s, cfg);
    if (!fp) return ::testing::AssertionFailure() << "no partial for " << f.netname;
    if (std::fwrite(data.data(), 1, data.size(), fp.get()) != data.size())
        return ::testing::AssertionFailure() << "short write to the partial of " << f.netname;
    if (fp.reset() != 0) return ::testing::AssertionFailure() << "closing the partial of " << f.netname;
    return ::testing::AssertionSuccess();
}

// The final move of the complete partial of f as a reception makes it:
// with a descriptor of its data file, here its partial opened again (a
// reception holds it open until the move).
inline int move_received(const mavex::spool::incoming_file& f, const mavex::spool::inbound_session& s,
                         mavex::core::config_record* cfg)
{
    mavex::platform::file_owner fp = mavex::spool::open_partial(f, s, cfg);
    return mavex::spool::rename_received(f, fp ? ::fileno(fp.get()) : -1, s, cfg);
}

// Names of the files in dir, sorted.
inline std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace spool_test
