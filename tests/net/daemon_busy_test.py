"""Callers over `maxservers` are refused by the daemon itself: each gets our
greeting lines and M_BSY "Too many servers" whole, even after it spoke
first, no session starts for it, and the log names the refusals once per
interval rather than once per caller.

Usage: python3 daemon_busy_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (M_ADR, M_BSY, M_NUL, M_OK, Daemon, Node, Peer, address, check,  # noqa: E402
                            command_frame, run_cases, wait_for_log, wait_listening)

MAVEX = sys.argv[1]
REFUSED = 12


def new_lines(node, mark):
    return node.log_text()[mark:].splitlines()


def callers_over_maxservers_are_refused_without_a_session(root):
    node = Node(root, 1, extra="maxservers 1\n")
    with Daemon(MAVEX, node, ["-s"]) as daemon:
        wait_listening(node.port)   # the probe's session ends at once
        wait_for_log(node, "session closed, quitting...")
        holder = Peer.connect(node.port)
        holder.until(M_ADR)         # its session holds the only slot
        # It speaks: a caller that hangs up before its first frame is only counted.
        holder.send_raw(b"".join(holder.greeting()))
        wait_for_log(node, "incoming session with", count=2)
        mark = len(node.log_text())
        seen = []
        for i in range(REFUSED):
            caller = Peer.connect(node.port)
            # It speaks first, and goes on after the refusal has been written.
            caller.send_raw(b"".join(caller.greeting()) + command_frame(M_ADR, address(100 + i)))
            seen.append([(f.cmd, f.text) for f in caller.drain() if f.is_cmd])
            caller.close()
        lines = new_lines(node, mark)
        refusal_lines = [line for line in lines if line.endswith("too many servers")]
        check(len(refusal_lines) == 1, "%d refusal lines for %d callers:\n%s"
              % (len(refusal_lines), REFUSED, "\n".join(lines[-40:])))
        sessions = [line for line in lines if "incoming session with" in line or "done (" in line]
        check(not sessions, "sessions started for refused callers:\n%s" % "\n".join(sessions[:6]))
        for i, commands in enumerate(seen):
            check(commands and commands[-1] == (M_BSY, "Too many servers"),
                  "caller %d: no M_BSY at the end: %r" % (i, commands))
            # Who we are, and no addresses: which we show depends on the caller's.
            check([t.split()[0] for c, t in commands if c == M_NUL] == ["SYS", "ZYZ", "LOC", "NDL", "TIME", "VER"]
                  and all(c in (M_NUL, M_BSY) for c, _ in commands),
                  "caller %d: the greeting: %r" % (i, commands))
        # The slot comes free with the holder's session: the next caller is served.
        holder.close()
        wait_for_log(node, "session closed, quitting...", count=2)
        served = Peer.connect(node.port)
        served.greet(address(200))
        check(served.until(M_OK) == "non-secure", "the caller after the holder was not logged in")
        served.close()
        daemon.stop()


def main():
    run_cases([callers_over_maxservers_are_refused_without_a_session])


if __name__ == "__main__":
    main()
