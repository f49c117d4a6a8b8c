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
// read_file_args(s, text, cmd, args) reads the arguments of M_FILE, M_GET
// (name, size, time, offset, option words) or M_GOT, M_SKIP (name, size,
// time) in place. Some mailers send names with raw blanks, so when the
// first word is not followed by fields that read (or the words after the
// fields look like more numbers, not options), the fields are searched
// further right: the first place where they read and only option words
// follow them (words that are not plain decimal numbers, or a CRC of eight
// hex digits) splits the text, and everything before it, blanks included,
// is the name exactly as the remote wrote it. When no place reads, the
// first word is the name as before: missing words, or a size or offset that
// is not a number, end the session ("<cmd>: cannot parse args", M_ERR); a
// bad time is logged and its value used. Returns 1 when read, else 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/session/session_state.h"

namespace mavex::protocol {

std::vector<std::string> arg_words(const char* text);
int split_args(session_state* s, int n, char** words, char* text, const char* name, char** rest);
bool arg_number(const char* word, int64_t* value);
int bad_args(session_state* s, const char* name);

struct file_args {
    const char* name = "";  // as the remote wrote it
    int64_t size = 0;
    int64_t mtime = 0;
    int64_t offset = 0;           // M_FILE and M_GET
    bool offset_request = false;  // M_FILE offset "-1"
    const char* options = "";     // what follows the fields
};

int read_file_args(session_state* s, char* text, int cmd, file_args* args);

}  // namespace mavex::protocol
