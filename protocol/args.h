// args: the words of received command arguments.
//
// arg_words(text) returns the words of a command argument, separated by
// runs of blanks, tabs, carriage returns and line feeds, in one linear pass
// (a remote may send a 32 KiB argument: rescanning per word would be
// quadratic). Words are taken as they are, with no quoting or escapes: FTN
// addresses and option words contain neither. Every word is a new text.
// split_args(s, n, words, text, name, rest) cuts the first n words of text
// in place; when some are missing it logs, queues M_ERR "<name>: cannot
// parse args" and returns 0, else 1 (rest, when given, gets what follows).
// arg_number(word, value) reads a size or offset: an unsigned decimal
// number that fits a signed 64-bit value; false for anything else.
// bad_args(s, name) refuses arguments that do not read: logged, M_ERR
// "<name>: cannot parse args" queued, result 0 (end the session).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/session_state.h"

namespace mavex::protocol {

std::vector<std::string> arg_words(const char* text);
int split_args(session_state* s, int n, char** words, char* text, const char* name, char** rest);
bool arg_number(const char* word, int64_t* value);
int bad_args(session_state* s, const char* name);

}  // namespace mavex::protocol
