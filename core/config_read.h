// config_read: the configuration reader and the keyword table.
//
// config_read_file(path) reads one configuration file into the record being
// built (work_config): each line is split into words, the first word is
// looked up in config_keywords (first match, without case) and the rest go
// to that keyword's handler. Returns 1 when every line was accepted, 0 after
// the first error (already reported). `include` nests up to 8 levels.
//
// config_error(fmt, ...) reports a configuration error: a console header
// "<file>: line <n>: error in configuration files" then the message at
// level 1; it always returns 0 so handlers can return it directly.
//
// Handlers take the table entry and the argument words (the words after the
// keyword); the words are released after the call, so a handler copies what
// it keeps. config_keywords ends with an entry whose keyword is nullptr.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace mavex::core {

struct config_record;
struct config_keyword;

using config_args = std::vector<std::string>;
using config_handler = int (*)(const config_keyword& kw, const config_args& args);
// Reaches the keyword's field in a record: an int or a char array whose size
// the handler knows from opt1/opt2.
using config_target = void* (*)(config_record& rec);

// opt1/opt2 value meaning "no bound".
constexpr int CFG_NO_BOUND = 2147483647;

struct config_keyword {
    const char* keyword;
    config_handler handler;
    config_target target;  // nullptr for lists, nodes and addresses
    int opt1;
    int opt2;
};

extern const config_keyword config_keywords[];

// Longest configuration line, without its line end.
constexpr int CONFIG_LINE_MAX = 1024;
constexpr int CONFIG_MAX_WORDS = 64;
constexpr int CONFIG_MAX_INCLUDE = 8;

// Reader state, process-wide; kept between readings. The name is never
// destroyed: a reload may still be reading while the process exits.
extern std::string& config_file_name;  // "<command line>" before any file
extern int config_line_no;
extern int include_depth;

int config_read_file(const char* path);
int config_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int kw_include(const config_keyword& kw, const config_args& args);

// Appends {path, modification time of the open file} to the record's
// config_files; fd < 0 or a failed status logs at level 2 and records 0.
void config_record_file(config_record& rec, const char* path, int fd);

// Reads one line of a configuration or password file without its line end
// (and a carriage return before it): 1 read, 0 end of file, -1 the line is
// longer than CONFIG_LINE_MAX. A long line is never split into two lines;
// reading stops just past the limit, so the caller must stop too.
int config_read_line(FILE* f, std::string* line);

// The first table entry named `keyword` (without case), or nullptr.
const config_keyword* config_find_keyword(const char* keyword);

}  // namespace mavex::core
