// words: the word splitter and the wildcard matcher every parser shares.
//
// get_word(line, n, flags, end_set, skip_set) returns word n (from 1) of the
// line, or nullopt when the line has fewer words. Flags: GW_ENV replaces
// %VAR% by the environment, GW_COMMENT lets "#" at a word start end the
// line, GW_NOESC makes backslash an ordinary character. Double quotes group.
// A line feed or carriage return outside the end set ends the line.
// wildcard_match(mask, name, fold) is 1 when the whole name matches the
// whole mask ("*", "?", "[set]", "[!set]", "\\x"); fold compares ordinary
// characters without case.
#pragma once

#include <optional>
#include <string>

namespace mavex::core {

enum get_word_flags : int { GW_ENV = 1, GW_COMMENT = 2, GW_NOESC = 4 };

std::optional<std::string> get_word(const char* line, int n, int flags, const char* end_set,
                                    const char* skip_set);

int wildcard_match(const char* mask, const char* name, bool fold);

}  // namespace mavex::core
