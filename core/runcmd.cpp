/*
 * Starts external commands, either as a shell command whose exit code is awaited or as a piped
 * child whose stream ends go to the caller. Both build a platform::spawn_request and hand it to
 * platform::spawn_process, which returns a pid or a negated error code. run_cmd waits for the
 * child unless the command is detached. run_piped never waits: the child is reaped in the
 * background.
 */
#include "core/runcmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sync.h"
#include "core/words.h"
#include "platform/errors.h"
#include "platform/process.h"

namespace mavex::core {

namespace {

std::string interpreter()
{
    // A non-empty COMSPEC in the environment chooses the interpreter. Any other value falls back
    // to /bin/sh, which takes the command after "-c".
    const char* comspec = std::getenv("COMSPEC");
    return comspec != nullptr && *comspec != '\0' ? comspec : "/bin/sh";
}

const char* const pipe_failure[3] = {
    "Cannot create input pipe (stdin): %s",
    "Cannot create output pipe (stdout): %s",
    "Cannot create error pipe (stderr): %s",
};

}  // namespace

int run_cmd(const char* cmd)
{
    log_msg(LOG_NOTE, "executing `%s'", cmd);
    // "@" starts the command on its own, as a new console would; "@@" also
    // hides it, as a hidden window would.
    int detach = 0;
    while (detach < 2 && cmd[detach] == '@') ++detach;
    platform::spawn_request req;
    req.argv = {interpreter(), "-c", cmd + detach};
    if (detach > 0) {
        req.new_session = true;
        req.stdin_fd = platform::STREAM_NULL;
        if (detach == 2) req.stdout_fd = req.stderr_fd = platform::STREAM_NULL;
    }
    long pid = platform::spawn_process(req);
    if (pid < 0) {
        log_msg(LOG_ERROR, "Error in CreateProcess()=%ld", -pid);
        return -1;
    }
    // A detached command is not waited for, so the result is -1 whatever the command later
    // returns.
    if (detach > 0) {
        platform::reap_in_background(pid);
        return -1;
    }
    int code = -1;
    int err = platform::wait_process(pid, &code);
    if (err != 0) {
        log_msg(LOG_ERROR, "Error in WaitForSingleObject()=%ld", static_cast<long>(err));
        return -1;
    }
    log_msg(LOG_NOTE, "rc=%i", code);
    return code;
}

std::vector<std::string> piped_argv(const char* cmd)
{
    // Any quote, escape, redirection or other shell sign hands the whole text to the interpreter.
    // Otherwise the text is split into words and run directly, without a shell.
    if (std::strpbrk(cmd, "\"'\\%<>|&^@") != nullptr) return {interpreter(), "-c", cmd};
    std::vector<std::string> words;
    const char* blanks = " \t\n\r";
    // Words are numbered from 1, so the count plus one is the next word. The loop ends at the
    // first word get_word does not return.
    while (auto word = get_word(cmd, static_cast<int>(words.size()) + 1, GW_ENV | GW_COMMENT, blanks, blanks))
        words.push_back(std::move(*word));
    return words;
}

long run_piped(const char* cmd, int* in, int* out, int* err)
{
    int* refs[3] = {in, out, err};
    platform::fd_owner child_end[3], our_end[3];
    for (int i = 0; i < 3; ++i) {
        if (refs[i] == nullptr) continue;
        *refs[i] = -1;
        platform::fd_owner r, w;
        int rc = platform::make_pipe(&r, &w);
        if (rc != 0) {
            log_msg(LOG_ERROR, pipe_failure[i], platform::error_text(rc).c_str());
            // The pipe ends made so far stay in their fd_owner objects; none is handed to the
            // caller.
            return -1;
        }
        // The command reads its input and writes its output and error.
        child_end[i] = std::move(i == 0 ? r : w);
        our_end[i] = std::move(i == 0 ? w : r);
    }
    platform::spawn_request req;
    req.argv = piped_argv(cmd);
    // A stream the caller did not ask for is inherited from this process.
    req.stdin_fd = child_end[0] ? child_end[0].get() : platform::STREAM_INHERIT;
    req.stdout_fd = child_end[1] ? child_end[1].get() : platform::STREAM_INHERIT;
    req.stderr_fd = child_end[2] ? child_end[2].get() : platform::STREAM_INHERIT;
    long pid;
    {
        // Console lines of other threads wait while a command starts.
        guard lock(&log_lock);
        // Pending console output is written out before the child starts on the same streams.
        std::fflush(stdout);
        std::fflush(stderr);
        pid = platform::spawn_process(req);
    }
    if (pid < 0) {
        log_msg(LOG_ERROR, "Cannot execute '%s': %s", cmd,
                platform::error_text(static_cast<int>(-pid)).c_str());
        return -1;
    }
    platform::reap_in_background(pid);
    log_msg(LOG_WARN, "External command '%s' started, pid %i", cmd, static_cast<int>(pid));
    for (int i = 0; i < 3; ++i)
        if (refs[i] != nullptr) *refs[i] = our_end[i].release();
    return pid;
}

}  // namespace mavex::core
