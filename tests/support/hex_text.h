// Test helper: bytes as lower-case hexadecimal text, two digits a byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mavex::test_support {

inline std::string hex(const std::uint8_t* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

}  // namespace mavex::test_support
