"""Callers over `maxservers` are refused by the daemon itself: each gets our
greeting lines and M_BSY "Too many servers" whole, even after it spoke
first, no session starts for it, and the log names the refusals once per
interval rather than once per caller. Every refused caller is either named
or counted: the count still open is written at exit, and a reload (-C)
neither loses it nor cuts off the callers refused just before it.

Usage: python3 daemon_busy_test.py <path-to-mavex>
"""

import errno
import os
import re
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (M_ADR, M_BSY, M_NUL, M_OK, Daemon, Node, Peer, address, check,  # noqa: E402
                            command_frame, run_cases, wait_for_log, wait_listening)

MAVEX = sys.argv[1]
REFUSED = 12
COUNTED = re.compile(r"\] too many servers: (\d+) more callers refused in 10 sec$")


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


def silent_holder(node):
    """A caller that says nothing: its session holds the only slot (maxservers 1) until it hangs up.

    The first caller of the daemon: no other session can still be ending when it comes.
    """
    wait_for_log(node, "servmgr listen on")
    holder = Peer.connect(node.port)
    holder.until(M_ADR)
    return holder


class Refused:
    """A caller refused with M_BSY: what it read to the end, and which system greeted it."""

    def __init__(self, port):
        self.peer = Peer.connect(port)
        frames = [f for f in self.peer.drain() if f.is_cmd]
        self.busy = bool(frames) and (frames[-1].cmd, frames[-1].text) == (M_BSY, "Too many servers")
        self.system = next((f.text[4:] for f in frames if f.cmd == M_NUL and f.text.startswith("SYS ")), None)

    def speak(self, frames):
        """Frames sent after the refusal was read (a slow caller): 0, or the error a reset left."""
        try:
            self.peer.sock.sendall(frames)
        except OSError as e:
            return e.errno
        return self.peer.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)

    def close(self):
        self.peer.close()


def speak_late(callers):
    """Each caller's greeting, then its address once a reset had time to come back: what each met."""
    greeting = b"".join(callers[0].peer.greeting()) if callers else b""
    first = [c.speak(greeting) for c in callers]
    time.sleep(0.1)
    return [e or c.speak(command_frame(M_ADR, address(300))) for c, e in zip(callers, first)]


def refuse(node, n):
    callers = [Refused(node.port) for _ in range(n)]
    for c in callers:
        c.close()
    return callers


def named_and_counted(lines):
    return (sum(1 for line in lines if line.endswith("] too many servers")),
            [int(m.group(1)) for m in map(COUNTED.search, lines) if m])


def every_refused_caller_is_named_or_counted_at_exit(root):
    n = 20
    node = Node(root, 1, extra="maxservers 1\ntimeout 60\n")
    daemon = Daemon(MAVEX, node, ["-s"])
    with daemon:
        holder = silent_holder(node)
        mark = len(node.log_text())
        callers = refuse(node, n)
        time.sleep(3)
        daemon.signal(signal.SIGTERM)
        check(daemon.wait(15) == 0, "mavex did not end cleanly")
        holder.close()
    check(all(c.busy for c in callers), "callers without their M_BSY: %s"
          % [i for i, c in enumerate(callers) if not c.busy])
    lines = new_lines(node, mark)
    named, counted = named_and_counted(lines)
    check(named + sum(counted) == n, "%d callers refused: %d named, counted %s; log:\n%s"
          % (n, named, counted, "\n".join(lines[-20:])))


def a_reload_keeps_the_count_and_the_callers_refused_just_before_it(root):
    n_before, n_late, n_after = 8, 6, 6
    extra = "maxservers 1\ntimeout 60\n"
    node = Node(root, 1, extra=extra)
    # The rewritten file's time must differ from this one, in whole seconds.
    os.utime(node.cfg, (time.time() - 10, time.time() - 10))
    daemon = Daemon(MAVEX, node, ["-s", "-C"])
    with daemon:
        holder = silent_holder(node)
        time.sleep(1.5)     # the file's time is taken at the first look for a reload, a rescan-delay in
        mark = len(node.log_text())
        first = time.monotonic()
        callers = refuse(node, n_before)
        # Refused, and still waiting for their greeting to be read when the configuration changes.
        late = [Refused(node.port) for _ in range(n_late)]
        refused_late = time.monotonic()
        node.write_config(extra, sysname="New System")
        wait_for_log(node, "Reloading configuration...", timeout=5)
        wait_for_log(node, "servmgr listen on", count=2, timeout=5)
        # A refused caller is read for at most 2 s: on a machine so loaded
        # that the reload came later, what the late callers meet says nothing.
        reload_after = time.monotonic() - refused_late
        judged = reload_after < 1.5
        ends = speak_late(late)
        for c in late:
            c.close()
        callers += late + refuse(node, n_after)
        systems = [c.system for c in callers]
        check(systems == ["Test n1"] * (n_before + n_late) + ["New System"] * n_after,
              "not refused in the order meant around the reload: %s" % systems)
        # The interval the first refusal opened ends 10 s later with its count.
        while time.monotonic() < first + 13 and not named_and_counted(new_lines(node, mark))[1]:
            time.sleep(0.1)
        lines = new_lines(node, mark)
        named, counted = named_and_counted(lines)
        holder.close()
        daemon.stop()
    n = n_before + n_late + n_after
    faults = []
    if named != 1 or named + sum(counted) != n:
        faults.append("%d callers refused around a reload: %d named, counted %s" % (n, named, counted))
    if not all(c.busy for c in callers):
        faults.append("callers without their M_BSY: %s" % [i for i, c in enumerate(callers) if not c.busy])
    if not judged:
        print("the reload came %.1f s after the late refusals: their ends are not judged" % reload_after)
    elif ends != [0] * n_late:
        faults.append("the callers refused just before the reload were reset when they spoke: %s"
                      % [errno.errorcode.get(e, e) for e in ends])
    check(not faults, "; ".join(faults) + "; log:\n" + "\n".join(lines[-30:]))


def main():
    run_cases([callers_over_maxservers_are_refused_without_a_session,
               every_refused_caller_is_named_or_counted_at_exit,
               a_reload_keeps_the_count_and_the_callers_refused_just_before_it])


if __name__ == "__main__":
    main()
