"""Callers that hang up before their first frame (a port scan, a health
check, a flood of connect-and-reset) cost the daemon's log one line per
interval, not three per connection: the first of an interval is logged as
every session is, the others are counted into "closed before the first
frame: N more connections in 10 sec". A caller that speaks is logged in
full, also in the middle of such a flood.

Usage: python3 daemon_early_close_test.py <path-to-mavex>
"""

import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (M_EOB, M_OK, Daemon, Node, Peer, address, check, run_cases,  # noqa: E402
                            wait_for, wait_for_log, wait_listening)

MAVEX = sys.argv[1]
BURST = 300
INTERVAL = 10   # seconds between count lines
SUMMARY = re.compile(r"\] closed before the first frame: (\d+) more connections in 10 sec$")
PASSWORD = "early-pw"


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


def main():
    run_cases([hang_ups_are_counted_once_per_interval_and_sessions_still_logged])


if __name__ == "__main__":
    main()
