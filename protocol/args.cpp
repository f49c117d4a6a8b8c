// Linear word splitting of received arguments.
#include "protocol/args.h"

namespace mavex::protocol {

namespace {
bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::vector<std::string> arg_words(const char* text) {
    std::vector<std::string> words;
    const char* p = text;
    while (*p) {
        while (is_separator(*p)) ++p;
        if (!*p) break;
        const char* start = p;
        while (*p && !is_separator(*p)) ++p;
        words.emplace_back(start, p);
    }
    return words;
}

}  // namespace mavex::protocol
