// service_args: what the service stores of the installing command line,
// and the key name made from a display name.
//
// build_service_args(argc, argv, exe, &block, &why) builds the argument
// block: NUL-terminated strings (the executable's full path `exe`, the
// option words of argv without -t, -u, -i and -S and their arguments, then
// the remaining words; a "--" that ended the options is left out), closed
// by one more NUL. Options written together in one word stay together, an
// argument keeps its place (in its option's word or a word of its own).
// An empty word cannot be stored (it would end the block): then nothing is
// built, *why says so and the result is false. The option scanner
// (core/cmdline) is reset and used.
// split_service_args(block) gives back the words up to the first empty one,
// never past the end of the block.
// fallback_key_name(display) is the display name with each blank turned
// into "_", each "," and "/" into "-" and each "\" into "=".
#pragma once

#include <string>
#include <vector>

namespace mavex::service {

bool build_service_args(int argc, char* const* argv, const std::string& exe, std::string* block,
                        std::string* why);
std::vector<std::string> split_service_args(const std::string& block);
std::string fallback_key_name(const std::string& display);

}  // namespace mavex::service
