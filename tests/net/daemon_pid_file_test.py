"""The daemon's pid file with two processes on one configuration.

A second `mavex -s` started by mistake while the first runs ends at once
with a fatal line naming the running process; the first keeps its pid file
and its listener, and removes the file when it ends. A pid file naming a
process that has ended is replaced as before.

Usage: python3 daemon_pid_file_test.py <path-to-mavex>
"""

import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, Node, check, run_cases, wait_for, wait_listening  # noqa: E402

MAVEX = sys.argv[1]


def read(path):
    with open(path) as f:
        return f.read()


def second_daemon_on_the_same_configuration_leaves_the_first_ones_pid_file(root):
    a = Node(root, 1)
    with Daemon(MAVEX, a, ["-s"]) as first:
        wait_listening(a.port)
        wait_for(lambda: os.path.exists(a.pid_file), 5, "the pid file")
        check(read(a.pid_file) == "%d\n" % first.proc.pid, "pid file holds %r" % read(a.pid_file))
        second = subprocess.run([MAVEX, "-s", a.cfg], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=20)
        check(second.returncode == 1, "second daemon's status %d" % second.returncode)
        line = "pid file %s names running process %d" % (a.pid_file, first.proc.pid)
        check(line in a.log_text(), "log lacks %r; tail %r" % (line, a.log_text()[-1500:]))
        check("unexpected pid_file" not in a.log_text(), "the pid file was taken away")
        check(read(a.pid_file) == "%d\n" % first.proc.pid, "pid file now holds %r" % read(a.pid_file))
        check(first.proc.poll() is None, "the first daemon ended")
        wait_listening(a.port)
        first.signal(signal.SIGTERM)
        check(first.wait(10) == 0, "first daemon's status")
    check(not os.path.exists(a.pid_file), "pid file left after the first daemon ended")


def pid_file_of_an_ended_process_is_replaced(root):
    a = Node(root, 1)
    gone = subprocess.Popen(["true"])
    gone.wait()
    with open(a.pid_file, "w") as f:
        f.write("%d\n" % gone.pid)
    with Daemon(MAVEX, a, ["-s"]) as d:
        wait_listening(a.port)
        wait_for(lambda: read(a.pid_file) == "%d\n" % d.proc.pid, 5, "our pid in the pid file")
        check("unexpected pid_file: %s: unlinked" % a.pid_file in a.log_text(), "no line for the old file")
        check("names running process" not in a.log_text(), "an ended process taken for a running one")
        d.signal(signal.SIGTERM)
        check(d.wait(10) == 0, "status")
    check(not os.path.exists(a.pid_file), "pid file left")


def main():
    run_cases((second_daemon_on_the_same_configuration_leaves_the_first_ones_pid_file,
               pid_file_of_an_ended_process_is_replaced))

if __name__ == "__main__":
    main()
