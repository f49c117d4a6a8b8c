"""Sessions that follow one another run on the thread the first one left,
and that idle thread does not hold up the daemon's exit. With a hook
script each session's thread, which held a clone of the interpreter, ends
with the session, and the next one runs on a new thread.

Usage: python3 daemon_session_threads_test.py <path-to-mavex>
"""

import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (M_EOB, M_OK, Daemon, Node, Peer, address, check, hooked_node,  # noqa: E402
                            run_cases, wait_for, wait_for_log, wait_listening)

MAVEX = sys.argv[1]
SESSIONS = 4


SCRIPT = "sub after_session { Log(3, \"after_session rc=$rc\"); }\n"


def session_threads(root, script):
    """Runs SESSIONS sessions one after another; the thread numbers of all
    the daemon's sessions (the listening probe's first)."""
    node = hooked_node(root, 1, script) if script else Node(root, 1)
    with Daemon(MAVEX, node, ["-s"]) as daemon:
        wait_listening(node.port)
        wait_for_log(node, "session closed, quitting...")
        for i in range(SESSIONS):
            peer = Peer.connect(node.port)
            peer.greet(address(100 + i))
            check(peer.until(M_OK) == "non-secure", "session %d was not logged in" % i)
            peer.until(M_EOB)
            peer.send(M_EOB)
            peer.drain()
            peer.close()
            # The thread still gives back the session's configuration after
            # its last line; only then does it wait for the next session.
            wait_for_log(node, "downing server...", count=i + 2)
            time.sleep(0.5)
        threads = re.findall(r"\[(\d+)\] incoming session with", node.log_text())
        check(len(threads) == SESSIONS + 1, "sessions logged: %r" % threads)
        if script:
            # The log's thread number is the system id's low 16 bits.
            tasks = "/proc/%d/task" % daemon.proc.pid
            wait_for(lambda: not {t for t in os.listdir(tasks) if str(int(t) & 0xFFFF) in threads}, 10,
                     "the sessions' threads to end")
        daemon.signal(signal.SIGTERM)
        rc = daemon.wait(15)
    check(rc == 0, "exit status %d" % rc)
    log = node.log_text()
    if script:
        check(log.count("after_session rc=1") == SESSIONS, "the hook script did not run after each session")
    check("exitfunc(): all threads finished" in log, "the exit handler did not see every thread end")
    check("threads exit timeout" not in log, "the exit handler waited for the idle thread in vain")
    return threads


def sessions_one_after_another_share_a_thread_that_ends_at_exit(root):
    threads = session_threads(root, None)
    check(len(set(threads)) == 1, "the sessions ran on threads %r" % threads)


def sessions_with_a_script_end_their_threads(root):
    threads = session_threads(root, SCRIPT)
    check(len(set(threads)) == SESSIONS + 1, "the sessions ran on threads %r" % threads)


def main():
    run_cases([sessions_one_after_another_share_a_thread_that_ends_at_exit, sessions_with_a_script_end_their_threads])


if __name__ == "__main__":
    main()
