// Flow lists: reading their lines, marking them, and the actions after a
// confirmed send.
#include "protocol/flow_list.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace mavex::protocol {

namespace {

constexpr size_t line_max = PATH_SIZE - 2;  // 259 characters

struct flo_line {
    std::string text;
    bool too_long = false;
    int64_t start = 0;  // offset of the line's first character
};

// Reads one whole line, however long, keeping at most line_max characters.
// false at the end of the stream.
bool next_line(FILE* f, flo_line* line, int64_t* offset) {
    line->text.clear();
    line->too_long = false;
    line->start = *offset;
    int c = getc(f);
    if (c == EOF) return false;
    for (; c != EOF; c = getc(f)) {
        ++*offset;
        if (c == '\n') break;
        if (line->text.size() < line_max + 1)
            line->text += char(c);
    }
    while (!line->text.empty() && isspace(static_cast<unsigned char>(line->text.back()))) line->text.pop_back();
    if (line->text.size() > line_max) line->too_long = true;
    return true;
}

bool names_file(const flo_line& line, const char* file) {
    if (line.too_long) return false;
    const std::string& t = line.text;
    if (t == file) return true;
    return (t[0] == '^' || t[0] == '#') && strcmp(t.c_str() + 1, file) == 0;
}

void delete_file(session_state* s, const char* path) {
    if (unlink(path) == 0) {
        core::log_msg(5, "unlinked `%s'", path);
        return;
    }
    if (chmod(path, 0600) != 0) return;
    if (core::unlink_logged(path) == 0) return;
    core::log_msg(5, "adding file `%s' to not-to-send list", path);
    s->nosend_list.emplace_back(path);
}

void mark_line(FILE* f, const char* list, int64_t start) {
    if (fseeko(f, start, SEEK_SET) != 0) {
        core::log_msg(1, "remove_from_spool: fseek(%s): %s", list, strerror(errno));
        return;
    }
    if (fputc('~', f) == EOF || fflush(f) != 0)
        core::log_msg(1, "remove_from_spool: fputc(%s): %s", list, strerror(errno));
}

}  // namespace

int read_flo_line(char* path, char* action, FILE* stream) {
    flo_line line;
    int64_t offset = 0;
    while (next_line(stream, &line, &offset)) {
        const std::string& t = line.text;
        if (t.empty() || t[0] == '~') continue;
        if (line.too_long) {
            core::log_msg(1, "flow-list line longer than %d characters skipped: %.40s...", int(line_max),
                          core::escape_chars(t.c_str(), core::ESC_CTRL).c_str());
            continue;
        }
        *action = t[0] == '#' ? 't' : t[0] == '^' ? 'd' : 0;
        const char* p = t.c_str() + (*action ? 1 : 0);
        if (!*p) continue;
        core::copy_bounded(path, p, PATH_SIZE);
        return 1;
    }
    return 0;
}

std::optional<std::string> ftrans_map(const char* path, const std::vector<core::ftrans_pair>& pairs) {
    if (pairs.empty()) return std::nullopt;
    std::string text(path, strnlen(path, line_max));
    for (const core::ftrans_pair& p : pairs) {
        core::replace_all_icase(text, p.from.c_str(), p.to.c_str());
        if (text.size() > line_max) text.resize(line_max);
    }
    return text;
}

bool on_nosend_list(const session_state* s, const char* path) {
    for (const std::string& p : s->nosend_list)
        if (p == path) return true;
    return false;
}

void sent_file_action(session_state* s, const char* path, char action) {
    switch (action) {
    case 'd':
        delete_file(s, path);
        break;
    case 't':
        core::truncate_logged(path);
        break;
    case 's':
        killlist_add(s->kill_list, path, 's');
        break;
    default:
        break;
    }
}

void remove_from_spool(session_state* s, const char* list, const char* file, char action,
                       core::config_record* cfg) {
    if (file) {
        core::log_msg(5, "removing from spool: %s", file);
        if (!*list) {
            sent_file_action(s, file, action);
            return;
        }
    } else {
        core::log_msg(5, "removing flo: %s", list);
        if (!*list) return;
    }
    FILE* f = fopen(list, "r+be");
    if (!f) {
        core::log_msg(5, "remove_from_spool: %s: %s", list, strerror(errno));
        return;
    }
    std::vector<int64_t> to_mark;
    bool all_marked = true;
    flo_line line;
    int64_t offset = 0;
    while (next_line(f, &line, &offset)) {
        if (line.text.empty()) continue;
        if (file && names_file(line, file))
            to_mark.push_back(line.start);
        else if (line.text[0] != '~')
            all_marked = false;
    }
    if (file) {
        std::optional<std::string> mapped;
        if (!to_mark.empty()) mapped = ftrans_map(file, cfg->ftrans_pairs);
        if (mapped) core::log_msg(5, "%s mapped to %s", file, mapped->c_str());
        sent_file_action(s, mapped ? mapped->c_str() : file, action);
    }
    for (int64_t start : to_mark) mark_line(f, list, start);
    fclose(f);
    bool open_list = s->flo.fp && strcmp(s->flo.path, list) == 0;
    if (open_list) {
        // The list is being read: drop its read-ahead so it sees the marks.
        fseeko(s->flo.fp, ftello(s->flo.fp), SEEK_SET);
    } else if (all_marked) {
        core::unlink_logged(list);
    }
}

}  // namespace mavex::protocol
