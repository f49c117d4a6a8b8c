"""Callers that hang up before their first frame (a port scan, a health
check, a flood of connect-and-reset) cost the daemon's log one line per
interval, not three per connection: the first of an interval is logged as
every session is, the others are counted into "closed before the first
frame: N more connections in 10 sec". A caller that speaks is logged in
full, also in the middle of such a flood. Every hang-up is either logged
in full or counted; a count line comes within a few seconds of its
interval's end, also when the server manager sleeps toward a reload check a
minute away, and the count not yet written at exit is written then.

Usage: python3 daemon_early_close_test.py <path-to-mavex>
"""

import os
import re
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (M_EOB, M_NUL, M_OK, Daemon, Failure, Node, Peer, address, check,  # noqa: E402
                            command_frame, run_cases, wait_for, wait_for_log, wait_listening)

MAVEX = sys.argv[1]
BURST = 300
INTERVAL = 10   # seconds between count lines
SUMMARY = re.compile(r"\] closed before the first frame: (\d+) more connections in 10 sec$")
PASSWORD = "early-pw"
LATE = 3        # seconds a count line may come after its interval's end
SESSION_START = "incoming session with 127.0.0.1"


def hang_up(port, reset):
    """Connects and closes at once; with reset, the close is a TCP reset."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    if reset:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def lines_after(node, mark):
    return node.log_text()[mark:].splitlines()


def counted(lines):
    return sum(int(m.group(1)) for m in map(SUMMARY.search, lines) if m)


def full_session(node, caller):
    """A caller that logs in and ends its batch: its session's log lines, and their texts."""
    peer = Peer.connect(node.port)
    peer.greet(address(caller), password=PASSWORD)
    check(peer.until(M_OK) == "secure", "caller %d was not let in" % caller)
    peer.until(M_EOB)
    peer.send(M_EOB)
    peer.close()
    done = "done (from %s, OK" % address(caller)
    wait_for_log(node, done)
    tid = re.search(r"\[(\d+)\] " + re.escape(done), node.log_text()).group(1)
    # Session threads are reused: the session's lines are its thread's from its start to its end.
    lines = [line for line in node.log_text().splitlines() if "[%s] " % tid in line]
    texts = [line.split("] ", 1)[1] for line in lines]
    end = next(i for i, t in enumerate(texts) if t.startswith(done))
    start = max(i for i, t in enumerate(texts[:end]) if t.startswith("incoming session with"))
    return lines[start:end + 1], texts[start:end + 1]


def hang_ups_are_counted_once_per_interval_and_sessions_still_logged(root):
    node = Node(root, 1)
    node.write_config("loglevel 2\nmaxservers 1000\nnode %s 127.0.0.1 %s\nnode %s 127.0.0.1 %s\n"
                      % (address(2), PASSWORD, address(3), PASSWORD))
    with Daemon(MAVEX, node, ["-s"]):
        wait_listening(node.port)   # the probe hangs up: logged in full, the first of its interval
        wait_for_log(node, "done (?, failed")
        _, before = full_session(node, 2)
        check(before[0] == "incoming session with 127.0.0.1" and len(before) >= 3,
              "a session logs:\n%s" % "\n".join(before))

        mark = len(node.log_text())
        for i in range(BURST):
            hang_up(node.port, reset=i % 2 == 1)
            if i == BURST // 2:
                own, during = full_session(node, 3)
        check([t.replace(address(3), address(2)) for t in during] == before,
              "a session in the flood logs otherwise:\n%s\nthan before it:\n%s"
              % ("\n".join(during), "\n".join(before)))
        wait_for(lambda: counted(lines_after(node, mark)) >= BURST, 3 * INTERVAL,
                 "%d hang-ups counted; log tail:\n%s" % (BURST, "\n".join(lines_after(node, mark)[-30:])))
        time.sleep(1)
        lines = lines_after(node, mark)
        check(counted(lines) == BURST, "counted %d of %d hang-ups" % (counted(lines), BURST))
        rest = [line for line in lines if line not in own]
        check(all(SUMMARY.search(line) for line in rest) and len(rest) <= 4,
              "%d lines for %d hang-ups:\n%s" % (len(rest), BURST, "\n".join(rest[:20])))

        # A quiet interval ends the run: the next hang-up is logged in full again.
        time.sleep(INTERVAL + 2)
        mark = len(node.log_text())
        hang_up(node.port, reset=False)
        wait_for(lambda: "done (?, failed" in node.log_text()[mark:], 10,
                 "the hang-up after a quiet interval is not logged; log tail:\n%s"
                 % "\n".join(lines_after(node, mark)[-20:]))
        check(lines_after(node, mark)[0].endswith("incoming session with 127.0.0.1"),
              "the hang-up after a quiet interval:\n%s" % "\n".join(lines_after(node, mark)))


def speaking_probe(node):
    """Waits until the daemon listens, with a caller that speaks: it is no hang-up and opens no interval."""
    def up():
        try:
            s = socket.create_connection(("127.0.0.1", node.port), timeout=0.5)
        except OSError:
            return False
        s.sendall(command_frame(M_NUL, "SYS probe"))
        s.close()
        return True
    wait_for(up, 10, "a listener on port %d" % node.port)
    wait_for_log(node, "done (?, failed")


def silent_batch(node, n):
    """n callers that connect, stay silent for a second (all accepted meanwhile) and hang up."""
    socks = [socket.create_connection(("127.0.0.1", node.port), timeout=5) for _ in range(n)]
    time.sleep(1)
    for i, s in enumerate(socks):
        if i % 2:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    return time.monotonic()


def count_lines(node, mark):
    return [int(m.group(1)) for m in map(SUMMARY.search, lines_after(node, mark)) if m]


def next_count_line(node, mark, seen, deadline, what):
    """Waits for count line number seen + 1 until the monotonic deadline; returns when it came."""
    while time.monotonic() < deadline:
        if len(count_lines(node, mark)) > seen:
            return time.monotonic()
        time.sleep(0.05)
    raise Failure("no count line for %s %.1f s after its interval's end; counts so far %s; log tail:\n%s"
                  % (what, LATE, count_lines(node, mark), "\n".join(lines_after(node, mark)[-10:])))


def every_hang_up_is_logged_or_counted_on_time_and_at_exit(root):
    """rescan-delay 60: the server manager sleeps toward its next check while the intervals open and end."""
    n = 30
    node = Node(root, 1)
    node.write_config("loglevel 2\nrescan-delay 60\nmaxservers 1000\n")
    daemon = Daemon(MAVEX, node, ["-s"])
    with daemon:
        speaking_probe(node)
        mark = len(node.log_text())
        # The first batch opens an interval after the manager's last wake (its accepts).
        closed = silent_batch(node, n)
        first_end = next_count_line(node, mark, 0, closed + INTERVAL + LATE, "the first batch")
        # The second closes into the next interval, which the first count line began.
        time.sleep(2)
        silent_batch(node, n)
        next_count_line(node, mark, 1, first_end + INTERVAL + LATE, "the second batch")
        # The third is still being counted when the daemon is told to end.
        time.sleep(2)
        silent_batch(node, n)
        time.sleep(1)
        daemon.signal(signal.SIGTERM)
        check(daemon.wait(15) == 0, "mavex did not end cleanly")
    lines = lines_after(node, mark)
    full = sum(1 for line in lines if line.endswith(SESSION_START))
    check(full + sum(count_lines(node, mark)) == 3 * n and count_lines(node, mark) == [n - 1, n, n],
          "%d hang-ups: %d logged in full, counted %s; log:\n%s"
          % (3 * n, full, count_lines(node, mark), "\n".join(lines[-20:])))
    # Its interval a good while from its end, the third count is written by the exit.
    ending = next((i for i, line in enumerate(lines) if line.endswith("] Interrupted by Shutdown")), len(lines))
    check(sum(1 for line in lines[ending:] if SUMMARY.search(line)) == 1,
          "the exit wrote no pending count:\n%s" % "\n".join(lines[max(0, ending - 5):]))


def a_counted_hang_up_leaves_no_line_at_a_debug_loglevel(root):
    n = 10
    node = Node(root, 1)
    node.write_config("loglevel 5\nrescan-delay 60\nmaxservers 1000\n")
    with Daemon(MAVEX, node, ["-s"]):
        speaking_probe(node)
        wait_for_log(node, "] downing server...")
        mark = len(node.log_text())
        closed = silent_batch(node, n)
        time.sleep(2)   # every session has ended
        lines = lines_after(node, mark)
        full = sum(1 for line in lines if line.endswith(SESSION_START))
        downing = sum(1 for line in lines if line.endswith("] downing server..."))
        check(full == 1 and downing == full, "%d hang-ups: %d logged in full, %d \"downing server...\" lines"
              % (n, full, downing))
        next_count_line(node, mark, 0, closed + INTERVAL + LATE, "the batch")
        check(count_lines(node, mark) == [n - 1], "counted %s of %d" % (count_lines(node, mark), n))


def main():
    run_cases([hang_ups_are_counted_once_per_interval_and_sessions_still_logged,
               every_hang_up_is_logged_or_counted_on_time_and_at_exit,
               a_counted_hang_up_leaves_no_line_at_a_debug_loglevel])


if __name__ == "__main__":
    main()
