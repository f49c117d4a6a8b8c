"""The end of mavex on a signal while a session is still logging.

A peer floods a session with frames while the log level is 10, so the
session thread writes log lines as fast as it can; then the process gets
SIGTERM or SIGINT (the daemon also SIGHUP). It must end promptly with status 0, without a
sanitizer report (in -i mode written to files, as standard error is then
the null device) and without hanging, in several rounds: in -i mode the session
runs in the main thread and nothing waits for it, so whatever it still
uses must outlive the exit.

Usage: python3 exit_while_logging_test.py <path-to-mavex>
"""

import glob
import os
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (M_NUL, Daemon, Failure, Node, Peer, address, check, command_frame,  # noqa: E402
                            run_cases, wait_for_log, wait_listening)

MAVEX = sys.argv[1]
ROUNDS = 4


def sanitizer_env(report_dir):
    """The environment with every sanitizer report sent to files below report_dir."""
    env = dict(os.environ)
    for var in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
        old = env.get(var, "")
        env[var] = (old + ":" if old else "") + "log_path=" + os.path.join(report_dir, var.lower())
    return env


def reports(report_dir):
    found = []
    for path in sorted(glob.glob(os.path.join(report_dir, "*"))):
        with open(path, encoding="latin-1") as f:
            found.append(f.read()[:3000])
    return found


def flood(peer, stop):
    """Sends frames the session logs until the connection breaks or stop is set."""
    batch = b"".join(command_frame(M_NUL, "NUL flood line %d" % i) for i in range(200))
    while not stop.is_set():
        try:
            peer.send_raw(batch)
        except (OSError, Failure):
            return


def end_while_flooding(node, peer, send_signal, wait, sig):
    """Greets, floods, signals; returns (status, seconds taken)."""
    peer.greet(address(3))
    wait_for_log(node, "addr: 2:5020/3@fidonet")
    stop = threading.Event()
    flooder = threading.Thread(target=flood, args=(peer, stop), daemon=True)
    flooder.start()
    wait_for_log(node, "NUL flood line 150")
    start = time.monotonic()
    send_signal(sig)
    rc = wait(15)
    taken = time.monotonic() - start
    stop.set()
    peer.close()
    flooder.join(5)
    return rc, taken


def single_session_ends_promptly_on_a_signal_while_it_logs(root, sig, round_no):
    node = Node(root, 1, name="n%d" % round_no)
    report_dir = os.path.join(node.dir, "reports")
    os.makedirs(report_dir)
    ours, theirs = socket.socketpair()
    proc = subprocess.Popen([MAVEX, "-i", "-a", "127.0.0.1", node.cfg], stdin=ours, stdout=ours,
                            stderr=subprocess.DEVNULL, close_fds=True, env=sanitizer_env(report_dir))
    ours.close()
    peer = Peer.on_socket(theirs)

    def wait(timeout):
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError("mavex -i still running %d s after the signal; log tail %r"
                                 % (timeout, node.log_text()[-1500:]))

    try:
        rc, taken = end_while_flooding(node, peer, proc.send_signal, wait, sig)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    check(reports(report_dir) == [], "sanitizer report: %r" % reports(report_dir))
    check(rc == 0, "status %d; log tail %r" % (rc, node.log_text()[-1500:]))
    check(taken <= 5.0, "took %.2f s" % taken)
    check("exitfunc()" in node.log_text(), "the exit handler did not run")


def daemon_ends_promptly_on_a_signal_while_a_session_logs(root, sig, round_no):
    node = Node(root, 1, name="d%d" % round_no)
    with Daemon(MAVEX, node, ["-s"]) as d:
        wait_listening(node.port)
        rc, taken = end_while_flooding(node, Peer.connect(node.port), d.signal, d.wait, sig)
        output = d.output()
    check("Sanitizer" not in output and "runtime error" not in output, "sanitizer report: %r" % output[-3000:])
    check(rc == 0, "status %d; output %r" % (rc, output[-1500:]))
    check(taken <= 5.0, "took %.2f s" % taken)
    check("exitfunc(): all threads finished" in node.log_text(), "the session thread did not end")


def main():
    # The daemon rounds take SIGHUP as well: it ends the daemon as SIGTERM does.
    run_cases([(single_session_ends_promptly_on_a_signal_while_it_logs, (signal.SIGTERM, signal.SIGINT)[n % 2], n)
               for n in range(ROUNDS)]
              + [(daemon_ends_promptly_on_a_signal_while_a_session_logs, sig, n)
                 for n, sig in enumerate((signal.SIGTERM, signal.SIGINT, signal.SIGHUP))])

if __name__ == "__main__":
    main()
