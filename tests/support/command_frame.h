// Test helper: one binkp command frame as a peer puts it on the wire: the
// two-byte header (command bit and length), the command byte, the text.
#pragma once

#include <cstddef>
#include <string>

namespace mavex::test_support {

inline std::string command_frame(int cmd, const std::string& text)
{
    const std::size_t n = text.size() + 1;
    return std::string{char(0x80 | ((n >> 8) & 0x7f)), char(n & 0xff), char(cmd)} + text;
}

}  // namespace mavex::test_support
