// args: splitting received command arguments into words.
//
// arg_words(text) returns the words of a command argument, separated by
// runs of blanks, tabs, carriage returns and line feeds, in one linear pass
// (a remote may send a 32 KiB argument: rescanning per word would be
// quadratic). Words are taken as they are, with no quoting or escapes: FTN
// addresses and option words contain neither. Every word is a new text.
#pragma once

#include <string>
#include <vector>

namespace mavex::protocol {

std::vector<std::string> arg_words(const char* text);

}  // namespace mavex::protocol
