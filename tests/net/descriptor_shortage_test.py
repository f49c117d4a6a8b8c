"""A daemon that runs out of file descriptors says so.

The daemon runs under a low RLIMIT_NOFILE; callers with passwords open
sessions one after another and keep them open until one is refused. The
refused caller is told that descriptors ran out (M_BSY with the system's
text), the log has a level-1 line with the system's text, and no session
is refused as "busy".

Usage: python3 descriptor_shortage_test.py <path-to-mavex>
"""

import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (M_BSY, M_ERR, M_OK, Failure, Node, Peer, address, check, run_cases,  # noqa: E402
                            wait_listening)
import e2e  # noqa: E402

MAVEX = sys.argv[1]
LIMIT = 48      # descriptors the daemon may hold
CALLERS = 80    # more sessions than that many descriptors can carry
FIRST = 100


def with_low_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))


def open_session(port, node):
    """A caller that presents its address and password: (peer, refusal text or None)."""
    peer = Peer.connect(port, timeout=10.0)
    peer.greet(address(node), password="pw%d" % node)
    while True:
        f = peer.frame()
        if f is None:
            raise Failure("session of %s closed without a word; seen %r" % (address(node), peer.seen[-6:]))
        if f.is_cmd and f.cmd == M_OK:
            return peer, None
        if f.is_cmd and f.cmd in (M_BSY, M_ERR):
            return peer, f.text


def a_session_refused_for_lack_of_descriptors_is_told_so(root):
    node = Node(root, 1, extra="".join("node %s - pw%d\n" % (address(FIRST + i), FIRST + i)
                                       for i in range(CALLERS)) + "maxservers %d\n" % (CALLERS + 10))
    out = open(os.path.join(node.dir, "stderr.txt"), "wb")
    proc = subprocess.Popen([MAVEX, "-s", node.cfg], stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, start_new_session=True, preexec_fn=with_low_limit)
    peers = []
    refusal = None
    try:
        wait_listening(node.port)
        for i in range(CALLERS):
            peer, refusal = open_session(node.port, FIRST + i)
            peers.append(peer)
            if refusal is not None:
                break
    finally:
        for p in peers:
            p.close()
        e2e.stop_process(proc, timeout=20)
        out.close()
    log = node.log_text()
    check(refusal is not None, "no session was refused within %d; log tail: %s" % (CALLERS, log[-1500:]))
    check(len(peers) > 3, "refused already at session %d: %r" % (len(peers), refusal))
    check(refusal.startswith("Out of file descriptors (Too many open files)"),
          "the refusal does not name the shortage: %r" % refusal)
    check("busy" not in refusal.replace("try again later", ""), "refused as busy: %r" % refusal)
    errors = [line for line in log.splitlines() if line.startswith(("? ", "! "))]
    check(any("Too many open files" in line for line in errors),
          "no level-1 line with the system's text; log tail: %s" % log[-1500:])
    check("AKA" not in log or "busy, drop the session" not in log, "a session was refused as busy")


if __name__ == "__main__":
    run_cases([a_session_refused_for_lack_of_descriptors_is_told_so])
