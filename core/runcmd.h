// runcmd: starting external commands.
//
// run_cmd(cmd) runs the command line through the interpreter ($COMSPEC, else
// /bin/sh) with "-c" and waits for it: its exit code (128 + signal number
// when a signal ended it), or -1 when it could not be started or waited for.
// A leading "@" or "@@" starts the rest in a session of its own without
// waiting ("@@" also with its streams on /dev/null) and returns -1 at once.
// run_piped(cmd, &in, &out, &err) starts a command with a pipe for each
// reference given (the write end of its standard input, the read ends of
// its output and error are stored; the caller owns and closes them; a
// stream without a reference stays the daemon's own) and returns its pid,
// or -1 (the references are then set to -1). Commands with shell
// characters go through the interpreter, others are split into words and
// started directly. Nobody waits for a piped command, yet it leaves no
// zombie.
// Every descriptor of the daemon is close-on-exec; children see only the
// standard streams.
#pragma once

#include <string>
#include <vector>

namespace mavex::core {

int run_cmd(const char* cmd);
long run_piped(const char* cmd, int* in, int* out, int* err);

// The program and arguments run_piped starts for a command line.
std::vector<std::string> piped_argv(const char* cmd);

}  // namespace mavex::core
