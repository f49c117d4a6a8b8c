// config_read: the configuration reader and the keyword table.
#include "core/config_read.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/kw_lists.h"
#include "core/kw_node.h"
#include "core/kw_scalar.h"
#include "core/log.h"
#include "core/text.h"
#include "core/words.h"
#include "platform/errors.h"
#include "platform/owners.h"

namespace mavex::core {

std::string& config_file_name = *new std::string("<command line>");
int config_line_no = 0;
// kw_include raises this around each nested read and lowers it again afterwards, so it counts the
// include levels open right now.
int include_depth = 0;

// A captureless lambda converts to config_target. It yields the field's address in whichever
// record is passed, so one static table serves every record.
#define FIELD(name) [](config_record& rec) -> void* { return &rec.name; }
#define NOB CFG_NO_BOUND

// The whole vocabulary of the configuration. Order matters: the first match
// wins and the dump prints in this order.
const config_keyword config_keywords[] = {
    {"include", kw_include, nullptr, 0, 0},
    {"passwords", kw_passwords, FIELD(passwords), 'f', 0},
    {"log", kw_log, FIELD(log), 'f', 0},
    {"loglevel", kw_loglevel, FIELD(loglevel), 0, NOB},
    {"conlog", kw_loglevel, FIELD(conlog), 0, NOB},
    {"binlog", kw_string, FIELD(binlog), 'f', 0},
    {"fdinhist", kw_string, FIELD(fdinhist), 'f', 0},
    {"fdouthist", kw_string, FIELD(fdouthist), 'f', 0},
    {"tzoff", kw_interval, FIELD(tzoff), -43200, 43200},
    {"domain", kw_domain, nullptr, 0, 0},
    {"address", kw_address, nullptr, 0, 0},
    {"sysname", kw_string, FIELD(sysname), 0, 120},
    {"bindaddr", kw_string, FIELD(bindaddr), 0, 42},
    {"listen", kw_listen, nullptr, 0, 0},
    {"sysop", kw_string, FIELD(sysop), 0, 120},
    {"location", kw_string, FIELD(location), 0, 120},
    {"nodeinfo", kw_string, FIELD(nodeinfo), 0, 120},
    {"iport", kw_port, FIELD(iport), 0, 0},
    {"oport", kw_port, FIELD(oport), 0, 0},
    {"rescan-delay", kw_interval, FIELD(rescan_delay), 1, NOB},
    {"call-delay", kw_interval, FIELD(call_delay), 1, NOB},
    {"timeout", kw_interval, FIELD(timeout), 1, NOB},
    {"oblksize", kw_int, FIELD(oblksize), 128, 32767},
    {"maxservers", kw_int, FIELD(maxservers), 0, NOB},
    {"maxclients", kw_int, FIELD(maxclients), 0, NOB},
    {"inbound", kw_string, FIELD(inbound), 'd', 0},
    {"inbound-nonsecure", kw_string, FIELD(inbound_nonsecure), 'd', 0},
    {"temp-inbound", kw_string, FIELD(temp_inbound), 'd', 0},
    {"node", kw_node, nullptr, 0, 0},
    {"defnode", kw_node, nullptr, 1, 0},
    {"kill-dup-partial-files", kw_flag, FIELD(kill_dup_partial_files), 0, 0},
    {"kill-old-partial-files", kw_interval, FIELD(kill_old_partial_files), 1, NOB},
    {"kill-old-bsy", kw_interval, FIELD(kill_old_bsy), 1, NOB},
    {"percents", kw_flag, FIELD(percents), 0, 0},
    {"minfree", kw_int, FIELD(minfree), 0, NOB},
    {"minfree-nonsecure", kw_int, FIELD(minfree_nonsecure), 0, NOB},
    {"flag", kw_flag_exec, nullptr, 'f', 0},
    {"exec", kw_flag_exec, nullptr, 'e', 0},
    {"printq", kw_flag, FIELD(printq), 0, 0},
    {"try", kw_int, FIELD(try_), 0, 65535},
    {"hold", kw_interval, FIELD(hold), 0, NOB},
    {"hold-skipped", kw_interval, FIELD(hold_skipped), 0, NOB},
    {"backresolv", kw_flag, FIELD(backresolv), 0, 0},
    {"pid-file", kw_string, FIELD(pid_file), 'f', 0},
    {"remove-try-files", kw_flag, FIELD(remove_try_files), 0, 0},
    {"proxy", kw_string, FIELD(proxy), 'w', CFG_PROXY_SIZE},
    {"socks", kw_string, FIELD(socks), 'w', CFG_PROXY_SIZE},
    {"ftrans", kw_ftrans, nullptr, 0, 0},
    {"send-if-pwd", kw_flag, FIELD(send_if_pwd), 0, 0},
    {"root-domain", kw_string, FIELD(root_domain), 0, 255},
    {"prescan", kw_flag, FIELD(prescan), 0, 0},
    {"connect-timeout", kw_interval, FIELD(connect_timeout), 0, NOB},
    {"filebox", kw_string, FIELD(filebox), 'd', 0},
    {"brakebox", kw_string, FIELD(brakebox), 'd', 0},
    {"deletebox", kw_flag, FIELD(deletebox), 0, 0},
    {"skip", kw_skip, nullptr, 0, 0},
    {"skipmask", kw_skip, nullptr, 1, 0},
    {"inboundcase", kw_inboundcase, FIELD(inboundcase), 0, 0},
    {"deletedirs", kw_flag, FIELD(deletedirs), 0, 0},
    {"overwrite", kw_masklist, nullptr, 0, 0},
    {"dont-send-empty", kw_dont_send_empty, FIELD(dont_send_empty), 0, 0},
    {"rename-style", kw_rename_style, FIELD(rename_style), 0, 0},
    {"share", kw_share, nullptr, 0, 0},
    {"check-pkthdr", kw_check_pkthdr, nullptr, 0, 0},
    {"aso", kw_flag, FIELD(aso), 0, 0},
    {"perl-hooks", kw_string, FIELD(perl_hooks), 'f', 0},
    {"perl-dll", kw_string, FIELD(perl_dll), 'f', 0},
    {"perl-strict", kw_flag, FIELD(perl_strict), 0, 0},
    {"perl-var", kw_perl_var, nullptr, 0, 0},
    {"nolog", kw_masklist, nullptr, 0, 0},
    {"hide-aka", kw_aka_mask, nullptr, 1, 0},
    {"present-aka", kw_aka_mask, nullptr, 2, 0},
    {"zlevel", kw_int, FIELD(zlevel), 0, 9},
    {"zminsize", kw_int, FIELD(zminsize), 0, NOB},
    {"zallow", kw_zallow, nullptr, 0, 0},
    {"zdeny", kw_zallow, nullptr, 1, 0},
    {"limit-rate", kw_limit_rate, nullptr, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

#undef FIELD
#undef NOB

// Linear and case-insensitive; the walk ends at the null-keyword entry.
const config_keyword* config_find_keyword(const char* keyword)
{
    for (const config_keyword* kw = config_keywords; kw->keyword; ++kw)
        if (text_icmp(kw->keyword, keyword) == 0) return kw;
    return nullptr;
}

// The header uses the reader's current file and line globals, so the message points at the line
// being processed.
int config_error(const char* fmt, ...)
{
    log_msg(LOG_PROGRESS, "%s: line %d: error in configuration files\n", config_file_name.c_str(),
            config_line_no);
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(LOG_ERROR, fmt, ap);
    va_end(ap);
    return 0;
}

void config_record_file(config_record& rec, const char* path, int fd)
{
    config_file_entry entry;
    entry.path = path;
    struct stat st;
    // When fd < 0 the errno is not about this file, so EBADF is reported instead. A time left at 0
    // is later filled in by files_changed without counting as a change.
    if (fd >= 0 && fstat(fd, &st) == 0) {
        entry.mtime = st.st_mtime;
    } else {
        log_msg(LOG_WARN, "Cannot get modification time for %s: %s", path,
                platform::error_text(fd >= 0 ? errno : EBADF).c_str());
    }
    rec.config_files.push_back(std::move(entry));
}

namespace {

using platform::file_owner;

// Splits, looks up and runs one line; 1 when accepted (also when empty).
int process_line(const std::string& line)
{
    static const char* const blanks = " \t\n\r";
    config_args words;
    // Words are fetched one by one up to CONFIG_MAX_WORDS; the first missing word ends the line.
    for (int n = 1; n <= CONFIG_MAX_WORDS; ++n) {
        auto word = get_word(line.c_str(), n, GW_ENV | GW_COMMENT, blanks, blanks);
        if (!word) break;
        words.push_back(std::move(*word));
    }
    // Word 65 is looked up only when all 64 slots are full. The warning's 0 is ignored, so the
    // line still runs with its first 64 words.
    if (words.size() == static_cast<size_t>(CONFIG_MAX_WORDS) &&
        get_word(line.c_str(), CONFIG_MAX_WORDS + 1, GW_ENV | GW_COMMENT, blanks, blanks))
        config_error("warning: more then %d words on line will be ignored", CONFIG_MAX_WORDS);
    // A blank or comment-only line yields no words and is accepted.
    if (words.empty()) return 1;
    const config_keyword* kw = config_find_keyword(words[0].c_str());
    if (kw == nullptr) return config_error("%s: unknown keyword", words[0].c_str());
    config_args args(words.begin() + 1, words.end());
    // The handler's result is the line's result: 0 ends the reading of the file.
    return kw->handler(*kw, args);
}

}  // namespace

int config_read_line(FILE* f, std::string* line)
{
    line->clear();
    // One character past the limit may still be the carriage return of a
    // CRLF line end; a second one proves the line too long. Reading stops
    // there: a file without line ends (a device, a huge blob) would
    // otherwise be read for ever.
    const size_t stop = static_cast<size_t>(CONFIG_LINE_MAX) + 2;
    int c = EOF;
    while (line->size() < stop && (c = getc(f)) != EOF && c != '\n') line->push_back(static_cast<char>(c));
    // With CONFIG_LINE_MAX 1024 the stop is 1026, which leaves room for 1024 characters plus a
    // carriage return. Reaching 1026 proves the line too long, and the rest of it stays unread.
    if (line->size() >= stop) return -1;
    // A last line without a line end still returns 1; only an empty read at EOF is end of file.
    if (c == EOF && line->empty()) return 0;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    // 1025 characters with no carriage return still exceed the limit and return -1.
    return line->size() > static_cast<size_t>(CONFIG_LINE_MAX) ? -1 : 1;
}

int config_read_file(const char* path)
{
    // The "e" mode, a glibc extension, opens the file close-on-exec.
    file_owner f(fopen(path, "re"));
    if (!f) return config_error("cannot open %s: %s", path, platform::error_text(errno).c_str());
    // A directory opens but reads as an empty file; refuse it as unreadable.
    struct stat st;
    if (fstat(fileno(f.get()), &st) == 0 && S_ISDIR(st.st_mode))
        return config_error("cannot open %s: %s", path, platform::error_text(EISDIR).c_str());
    // These are set only after the open succeeds, so a failed include is reported under the
    // including file's name and line.
    config_file_name = path;
    config_line_no = 0;
    // The file is recorded in the record being built, so the main file comes first in config_files
    // and every included file follows it.
    config_record_file(*work_config, path, fileno(f.get()));
    std::string line;
    for (;;) {
        int r = config_read_line(f.get(), &line);
        if (r == 0) break;
        // The count rises before the -1 check so the error names the long line itself.
        ++config_line_no;
        if (r < 0) return config_error("line too long (more than %d characters)", CONFIG_LINE_MAX);
        if (!process_line(line)) return 0;
    }
    return 1;
}

int kw_include(const config_keyword&, const config_args& args)
{
    // Exactly one argument, the path, is accepted.
    if (args.size() != 1) return config_error("%d argument(s) required", 1);
    if (include_depth >= CONFIG_MAX_INCLUDE) return config_error("too many nested include commands");
    // config_read_file overwrites the name and line. Restoring them afterwards makes later errors
    // name the including file again.
    std::string saved_name = config_file_name;
    int saved_line = config_line_no;
    ++include_depth;
    int rc = config_read_file(args[0].c_str());
    // The restore happens even on failure. A 0 rc then fails the include line, which ends the
    // including file as well.
    --include_depth;
    config_file_name = saved_name;
    config_line_no = saved_line;
    return rc;
}

}  // namespace mavex::core
