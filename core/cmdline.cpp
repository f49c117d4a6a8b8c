// The option scanner and the command line. Options are scanned before the
// logger is set up: its errors reach the console through the logger's
// start-up settings, and every one of them ends the process with status 1.
#include "core/cmdline.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/files.h"
#include "core/log.h"
#include "core/options.h"
#include "core/text.h"

namespace mavex::core {

int optind = 1;
int optpos = 1;
int opterr = 1;
const char* optarg = nullptr;
int optopt = 0;

void get_option_reset()
{
    optind = 1;
    opterr = 1;
    optpos = 1;
    optarg = nullptr;
    optopt = 0;
}

namespace {

// Moves past the option character at optpos, to the next word at its end.
void step_past(char* const* argv)
{
    ++optpos;
    if (argv[optind][optpos] == '\0') {
        ++optind;
        optpos = 1;
    }
}

void scan_error(char* const* argv, const char* what, int c)
{
    if (opterr) std::fprintf(stderr, "%s%s%c\n", argv[0] ? argv[0] : "", what, c);
}

// Option letters without and with an argument; '-' catches "--word".
constexpr const char* OPTION_SET = "CchmpqrsvdnTiu?P:t:S:f:a:-:";

struct service_word {
    const char* word;
    service_cmd cmd;
};
const service_word service_words[] = {
    {"status", SVC_STATUS},   {"start", SVC_START},     {"stop", SVC_STOP},
    {"restart", SVC_RESTART}, {"install", SVC_INSTALL}, {"uninstall", SVC_UNINSTALL},
};

// Without a service layer of the system's own, the process is the service
// exactly when the service layer has said so through the record's
// service_flag before the scan.
bool runs_as_service(const options& rec) { return rec.service_flag == SVC_RUNNING; }

void take_service_command(options* rec, const char* prog, const char* arg)
{
    if (runs_as_service(*rec)) return;
    if (rec->service_flag != SVC_NONE) log_msg(LOG_FATAL, "%s: multiple '-t' switch", prog);
    for (const service_word& w : service_words) {
        if (std::strcmp(w.word, arg) == 0) {
            rec->service_flag = w.cmd;
            return;
        }
    }
    log_msg(LOG_FATAL, "%s: '-t': invalid argument '%s'", prog, arg);
}

void take_service_name(options* rec, const char* prog, const char* name)
{
    // An empty name would stand for no -S at all: the default service.
    if (name[0] == '\0') log_msg(LOG_FATAL, "%s: '-S': the service name cannot be empty", prog);
    if (!rec->service_name.empty())
        log_msg(LOG_FATAL, "%s: '-S %s': service name specified before, can't overwrite!", prog, name);
    rec->service_name = name;
}

// Acts on one result of the scanner; `word` is the argument word in which
// the option stood.
void apply_option(options* rec, int c, const char* word, const char* prog)
{
    switch (c) {
    case 'C':
        rec->checkcfg_flag = 1;
        break;
    case 'c':
        rec->client_flag = 1;
        break;
    case 's':
        rec->server_flag = 1;
        break;
    case 'p':
        rec->client_flag = 1;
        rec->poll_flag = 1;
        break;
    case 'P':
        rec->poll_list.emplace_back(optarg);
        break;
    case 'q':
        rec->quiet_flag = 1;
        break;
    case 'v':
        ++rec->verbose_flag;
        break;
    case 'd':
        ++rec->dumpcfg_flag;
        break;
    case 'm':
        rec->no_md5 = 1;
        rec->no_crypt = 1;
        break;
    case 'r':
        rec->no_crypt = 1;
        break;
    case 'n':
        rec->no_run_flag = 1;
        break;
    case 'T':
        rec->tray_flag = 1;
        break;
    case 't':
        take_service_command(rec, prog, optarg);
        break;
    case 'S':
        take_service_name(rec, prog, optarg);
        break;
    case 'i':
        // The standard handles belong to the session from here on: an
        // error later on this command line stays off them too.
        rec->inetd_flag = 1;
        log_close_console(true);
        break;
    case 'f':
        rec->protected_node = optarg;
        break;
    case 'a':
        rec->assumed_addr = optarg;
        break;
    case 'h':
        usage();
    case 'u':
        std::exit(1);
    case '-':
        if (std::strcmp(word, "--help") == 0) usage();
        log_msg(LOG_FATAL, "%s: %s: unknown command line switch", prog, word);
        break;
    case '?':
        // "-?" itself asks for the configuration check; anything else is
        // an error the scanner has already printed.
        if (optopt != '?') std::exit(1);
        rec->no_run_flag = 1;
        break;
    default:
        break;
    }
}

}  // namespace

int get_option(int argc, char* const* argv, const char* option_set)
{
    if (optpos == 1) {
        if (optind >= argc || argv[optind] == nullptr || argv[optind][0] != '-') return -1;
        const char* word = argv[optind];
        if (std::strcmp(word, "--") == 0) {
            ++optind;
            return -1;
        }
        if (word[1] == '\0') {
            ++optind;
            optarg = nullptr;
            optopt = '-';
            return std::strchr(option_set, '-') ? '-' : '?';
        }
    }
    const char* word = argv[optind];
    const int c = static_cast<unsigned char>(word[optpos]);
    optopt = c;
    const char* opt_entry = c == ':' ? nullptr : std::strchr(option_set, c);
    if (opt_entry == nullptr) {
        scan_error(argv, ": illegal option -- ", c);
        step_past(argv);
        return '?';
    }
    if (opt_entry[1] != ':') {
        step_past(argv);
        optarg = nullptr;
        return c;
    }
    // The rest of the word is the argument, else the next word is.
    const char* rest = word + optpos + 1;
    optpos = 1;
    if (*rest != '\0') {
        optarg = rest;
        optind += 1;
    } else if (optind + 1 < argc) {
        optarg = argv[optind + 1];
        optind += 2;
    } else {
        scan_error(argv, ": option requires an argument -- ", c);
        optarg = nullptr;
        optind += 1;
        return '?';
    }
    return c;
}

const char* parse_cmdline(int argc, char* const* argv, options* rec)
{
    const char* prog = base_name(argc > 0 && argv[0] ? argv[0] : "mavex");
    for (;;) {
        const int word = optind;
        const int c = get_option(argc, argv, OPTION_SET);
        if (c == -1) break;
        apply_option(rec, c, argv[word], prog);
    }
    if (optind >= argc) return nullptr;
    const char* name = argv[optind++];
    if (optind < argc) log_msg(LOG_ERROR, "Extra parameters ignored");
    return name;
}

void usage()
{
    static const char* const lines[] = {
        "usage: mavex [-CcTpqrsvmh] [-P node] [-S name] [-t cmd] config",
        "  -C       reload on config change",
        "  -c       run client only",
        "  -i       run server on stdin/stdout pipe (by inetd or other)",
        "  -f node  run server protected session with this node",
        "  -a ip    assume remote address when running with '-i' switch",
        "  -T       minimize to Tray",
        "  -t cmd   (start|stop|restart|status|install|uninstall) service",
        "  -S name  set WindowsNT service name",
        "  -P node  poll a node",
        "  -p       run client only, poll, quit",
        "  -q       be quiet",
        "  -r       disable crypt traffic",
        "  -s       run server only",
        "  -v       be verbose / dump version and quit",
        "  -vv      dump version with compilation flags and quit",
        "  -d       dump parsed config and exit",
        "  -m       disable CRAM-MD5 authorization",
        "  -n       don't run mavex-client and mavex-server (check config, make polls)",
        "  -h       print this help",
        "",
        "mavex is free software and comes with ABSOLUTELY NO WARRANTY.",
        "Please send bug reports, with the output of 'mavex -vv', to the mavex maintainers.",
    };
    for (const char* line : lines) std::printf("%s\n", line);
    std::fflush(stdout);
    std::exit(1);
}

void print_version(int verbose)
{
    std::printf("Mavex 1.1a-117 (%s %s%s)\n", __DATE__, __TIME__, os_name_suffix());
    if (verbose >= 2) {
        std::printf("Compilation flags: linux, zlib, perl, https, ntlm, amiga_4d_outbound, bwlim.\n");
        std::printf("Facilities: fts5004 rfc2553emu\n");
        std::printf("Build properties: time_t %u-bit, perl %s\n",
                    static_cast<unsigned>(sizeof(time64) * CHAR_BIT), perl_version_text());
    }
    std::fflush(stdout);
}

// The version of the interpreter the hook layer links, taken from the
// installed perl when the build is configured.
const char* perl_version_text() { return MAVEX_PERL_VERSION; }

}  // namespace mavex::core
