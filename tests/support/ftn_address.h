// Test helper: an FTN address read from its text, the reading checked
// (a failed one fails the test and gives an address of zeros).
#pragma once

#include <gtest/gtest.h>

#include "core/ftnaddr.h"

namespace mavex::test_support {

inline core::ftn_addr addr_of(const char* text, const core::domain_list& domains = {})
{
    core::ftn_addr a;
    EXPECT_EQ(core::ftnaddr_parse(text, &a, domains), 1) << text;
    return a;
}

}  // namespace mavex::test_support
