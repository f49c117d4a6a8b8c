// process (platform): pipes, child processes and reaping.
//
// make_pipe creates a pipe whose both ends are close-on-exec; set_cloexec
// marks a descriptor close-on-exec in place. Both return 0 or an errno.
// spawn_process starts argv[0] (searched along PATH when it has no "/")
// with the given descriptors as its standard streams; the child starts
// with an empty signal mask and default signal dispositions, optionally in
// a session of its own. It returns the child's pid, or the negated errno
// when the program could not be started (exec failures included).
// wait_process waits for a child and stores its exit code (128 + signal
// number for a child ended by a signal); reap_in_background makes a thread
// collect the child's status when it ends, so that no zombie remains. Both
// return 0 or an errno. process_running_since tells whether a process
// with the given id runs (a zombie does not) and did not start after the
// given time, so that it can be the process that wrote a file last changed
// then; where the start time cannot be read only its existence counts.
// Nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/owners.h"

namespace mavex::platform {

int make_pipe(fd_owner* read_end, fd_owner* write_end);
int set_cloexec(int fd);

// Values of spawn_request's stream fields besides a descriptor number.
enum child_stream : int {
    STREAM_INHERIT = -1,  // the child shares the parent's stream
    STREAM_NULL = -2,     // the child's stream is /dev/null
};

struct spawn_request {
    std::vector<std::string> argv;
    int stdin_fd = STREAM_INHERIT;
    int stdout_fd = STREAM_INHERIT;
    int stderr_fd = STREAM_INHERIT;
    bool new_session = false;  // setsid: detached from our terminal and group
};

long spawn_process(const spawn_request& req);
int wait_process(long pid, int* exit_code);
int reap_in_background(long pid);

bool process_running_since(long pid, int64_t when);

}  // namespace mavex::platform
