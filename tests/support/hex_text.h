// Test helper: bytes as lower-case hexadecimal text, two digits a byte,
// with `between` (none unless given) between two bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mavex::test_support {

inline std::string hex(const std::uint8_t* p, std::size_t n, const char* between = "")
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) s += between;
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

inline std::string hex(const std::string& bytes, const char* between = "")
{
    return hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), between);
}

}  // namespace mavex::test_support
