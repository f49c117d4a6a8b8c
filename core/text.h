// text: string helpers shared by the parsers, the spool and the protocol.
//
// Case-blind comparison (ASCII only); bounded copies into fixed char
// buffers (always terminated); hexadecimal digits; escaping of names for the
// wire ("\x%02x") and its reverse, and of a peer's text for log lines;
// in-place word splitting of command arguments;
// the command-line join for the start line; deep copy of a string vector;
// the inboundcase conversion of received names; the 64-bit number parser;
// the platform word; and the FTN file-name tests (wildcards, case folded).
// Functions returning std::string hand the caller a new text; char*
// functions work in the caller's buffer and return pointers into it.
// split_words logs "%s: cannot parse args" when words are missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mavex::core {

enum escape_flags : int { ESC_CTRL = 1, ESC_SPACE = 2 };

// inboundcase values
enum name_case : int { CASE_SAVE = 0, CASE_UPPER = 1, CASE_LOWER = 2, CASE_MIXED = 3 };

int text_icmp(const char* a, const char* b);
int text_nicmp(const char* a, const char* b, std::size_t n);

char* copy_bounded(char* dst, const char* src, std::size_t size);
char* append_bounded(char* dst, const char* src, std::size_t size);

// The lower-case digits, and the value of a digit in either case (0 to 15;
// -1 for any other character).
inline constexpr char hex_digits[] = "0123456789abcdef";
int hex_value(char c);

std::string escape_chars(const char* text, int flags);
// Every control character (below 32, and 127) as "\x%02x", the rest as it
// is: a peer's text fit for a log line. A null text gives "".
std::string escape_controls(const char* text);
// May hold zero bytes decoded from "\x00"; sanitize_filename(std::string&)
// turns them into "_".
std::string unescape_chars(const char* text);
char* sanitize_filename(char* text);
void sanitize_filename(std::string& text);

// Replaces every case-blind occurrence of pattern; inserted text is not
// scanned again. A null or empty pattern leaves the text; a null
// replacement counts as empty.
void replace_all_icase(std::string& text, const char* pattern, const char* replacement);

// Cuts the first n blank-separated words of text in place into words[0..n);
// returns the text after the blank ending word n (or its terminator), the
// text itself for n <= 0, nullptr (logged with name) when words are missing.
char* split_words(int n, char** words, char* text, const char* name);

// " arg1 arg2 ..." with empty args and args holding characters below "!"
// quoted; argv ends with nullptr; cut to fit size, always terminated.
char* join_cmdline(char* buf, std::size_t size, const char* const* argv);

// count < 0: up to the vector's final nullptr; empty for a null vector.
std::vector<std::string> copy_strvec(int count, const char* const* vec);

char* apply_name_case(char* name, int inboundcase);
void apply_name_case(std::string& name, int inboundcase);

// *error is written only on error; the value is still returned after
// trailing garbage.
std::int64_t parse_int64(const char* text, const char** error);

const char* os_name_suffix();

int is_pkt_name(const char* name);
int is_req_name(const char* name);
int is_tic_name(const char* name);
int is_arcmail_name(const char* name);

}  // namespace mavex::core
