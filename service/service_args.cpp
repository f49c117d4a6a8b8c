#include "service/service_args.h"

#include <cstring>

#include "core/cmdline.h"

namespace mavex::service {

namespace {

// The command line's option letters (core/cmdline keeps the same set).
constexpr const char* OPTION_SET = "CchmpqrsvdnTiu?P:t:S:f:a:-:";

// Options the service must not repeat: the service command and name, and
// the modes that make no sense without a console or a session on it.
bool left_out(int c) { return c == 't' || c == 'u' || c == 'i' || c == 'S'; }

bool inside(const char* p, const char* word) { return p >= word && p < word + std::strlen(word); }

}  // namespace

bool build_service_args(int argc, char* const* argv, const std::string& exe, std::string* block,
                        std::string* why)
{
    std::vector<std::string> words{exe};
    core::get_option_reset();
    core::opterr = 0;
    // The string of an option word stays open for further letters of the
    // same word only; a word change always closes it, also after a left-out
    // option, so that letters of two words never run together.
    int open_word = -1;
    for (;;) {
        const int word = core::optind;
        const int c = core::get_option(argc, argv, OPTION_SET);
        if (c == -1) break;
        if (word != open_word) open_word = -1;
        if (!left_out(c)) {
            if (open_word < 0) {
                words.emplace_back("-");
                open_word = word;
            }
            words.back() += static_cast<char>(c);
            if (core::optarg && inside(core::optarg, argv[word])) {
                words.back() += core::optarg;
            } else if (core::optarg) {
                words.emplace_back(core::optarg);
                open_word = -1;
            }
        }
        if (core::optind != word) open_word = -1;
    }
    for (int i = core::optind; i < argc; ++i) words.emplace_back(argv[i]);
    core::get_option_reset();

    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].empty()) {
            *why = "an empty word cannot be stored (word " + std::to_string(i) + ")";
            return false;
        }
    }
    if (exe.empty()) {
        *why = "the program's path is unknown";
        return false;
    }
    block->clear();
    for (const std::string& w : words) {
        *block += w;
        *block += '\0';
    }
    *block += '\0';
    return true;
}

std::vector<std::string> split_service_args(const std::string& block)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < block.size() && block[pos] != '\0') {
        size_t end = block.find('\0', pos);
        if (end == std::string::npos) end = block.size();
        words.push_back(block.substr(pos, end - pos));
        pos = end + 1;
    }
    return words;
}

std::string fallback_key_name(const std::string& display)
{
    std::string key = display;
    for (char& c : key) {
        if (c == ' ')
            c = '_';
        else if (c == ',' || c == '/')
            c = '-';
        else if (c == '\\')
            c = '=';
    }
    return key;
}

}  // namespace mavex::service
