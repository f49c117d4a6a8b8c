// cmdline: the option scanner, the command line, the usage and version texts.
//
// get_option(argc, argv, set) is a small getopt: `set` lists the option
// letters, a letter followed by ':' takes an argument. It returns the next
// option letter, '?' on an error (the error line already printed on
// standard error when opterr is set), or -1 at the end of the options; its
// state is optind, optpos, opterr, optarg and optopt below, reset by
// get_option_reset so that another vector can be scanned. They share their
// names with the C library's getopt variables: qualify them outside this
// namespace.
//
// parse_cmdline adds the options of the command line to *rec (a record of
// core/options; its service_flag may already say SVC_RUNNING, which makes
// -t ignored) and returns the configuration file name (a word of argv) or
// nullptr; it installs nothing, but -i closes the logger's console at once
// (log_close_console). Its errors are fatal log lines (status 1).
// usage prints the usage text and ends the process with status 1;
// print_version prints the version line (and with verbose >= 2 the
// compilation flags and build properties). perl_version_text is the version
// of the hook-script interpreter shown by -vv.
#pragma once

namespace mavex::core {

struct options;

extern int optind;
extern int optpos;
extern int opterr;
extern const char* optarg;
extern int optopt;

int get_option(int argc, char* const* argv, const char* option_set);
void get_option_reset();

const char* parse_cmdline(int argc, char* const* argv, options* rec);

[[noreturn]] void usage();
void print_version(int verbose);
const char* perl_version_text();

}  // namespace mavex::core
