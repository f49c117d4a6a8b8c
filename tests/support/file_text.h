// Test helper: what a file holds, read back whole.
//
//   read_file(path)      every byte, as a string ("" when it cannot be read)
//   nonempty_lines(path) its lines without their ends, empty lines left out
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mavex::test_support {

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> nonempty_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace mavex::test_support
