"""A session that times out says what it was waiting for: `mavex -i` with a
short timeout against a scripted peer that falls silent at each point of a
session.

Usage: python3 session_timeout_test.py <path-to-mavex>
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (FILE_TIME, M_ADR, M_EOB, M_FILE, M_GET, M_OK, M_PWD, Node, Peer,  # noqa: E402
                       check, data_frame, flo, run_cases, socket_pair, start_answerer, wait)

MAVEX = sys.argv[1]
ANSWERER = "2:5020/1@fidonet"
CALLER = "2:5020/2@fidonet"
CALLER_HEX = "139c0002"


class Session:
    """mavex -i (timeout 2) answering the scripted peer, logged in without a password."""

    def __init__(self, root):
        os.makedirs(root, exist_ok=True)
        self.node = Node(root, "a", ANSWERER, "timeout 2\n")
        self.root = root

    def start(self):
        ours, theirs = socket_pair()
        self.proc = start_answerer(MAVEX, self.node, ours, ["-a", "127.0.0.1"])
        ours.close()
        self.sock = theirs
        self.peer = Peer(theirs.fileno())
        self.peer.until(M_ADR)
        self.peer.send_raw(b"".join(self.peer.greeting()))
        self.peer.send(M_ADR, " " + CALLER)
        self.peer.send(M_PWD, "-")
        self.peer.until(M_OK)

    def attach(self, name, size):
        """A file for the caller, listed in its flow list."""
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.truncate(size)
        flo(self.node.outbound(CALLER_HEX + ".flo"), [path])

    def silent_until_closed(self):
        """Reads without answering until mavex closes; the log text."""
        start = time.monotonic()
        while time.monotonic() - start < 30:
            try:
                if self.peer.frame(timeout=30) is None:
                    break
            except Exception:  # noqa: BLE001 - a frame cut by the close
                break
        self.sock.close()
        wait(self.proc)
        return self.node.log_text()

    def deaf_until_ended(self):
        """Reads nothing more until mavex has ended; the log text."""
        wait(self.proc)
        self.sock.close()
        return self.node.log_text()


def nothing_to_send(s):
    s.start()
    s.peer.until(M_EOB)


def an_offer_cut_short(s):
    s.start()
    s.peer.send(M_FILE, "part.bin 3000 %d 0" % FILE_TIME)
    s.peer.send_raw(data_frame(b"p" * 1000))


def a_file_sent_and_never_confirmed(s):
    s.attach("att.bin", 100)
    s.start()
    s.peer.until(M_FILE)


def a_peer_that_stops_reading(s):
    s.attach("big.bin", 256 << 20)
    s.start()
    s.peer.until(M_FILE)


def a_partial_asked_for_and_never_sent(s):
    s.start()
    s.peer.until(M_EOB)
    s.peer.send(M_FILE, "res.bin 3000 %d 0" % FILE_TIME)
    s.peer.send_raw(data_frame(b"r" * 1000))
    time.sleep(0.3)
    s.sock.close()
    wait(s.proc)
    s.start()
    s.peer.until(M_EOB)
    s.peer.send(M_FILE, "res.bin 3000 %d 0" % FILE_TIME)
    s.peer.until(M_GET)


def each_timeout_names_what_the_remote_owed(root):
    cases = [
        # (name, what the peer does before it falls silent, whether it still
        # reads, the detail logged)
        ("after_our_eob", nothing_to_send, True, r"the remote's M_EOB"),
        ("in_a_file", an_offer_cut_short, True, r"data of part\.bin \(\d+ of 3000 bytes\)"),
        ("before_m_got", a_file_sent_and_never_confirmed, True, r"M_GOT for att\.bin"),
        ("blocked_output", a_peer_that_stops_reading, False, r"the remote to read our data"),
        ("after_m_get", a_partial_asked_for_and_never_sent, True, r"data of res\.bin after our M_GET"),
    ]
    for name, act, reads, detail in cases:
        s = Session(os.path.join(root, name))
        act(s)
        log = s.silent_until_closed() if reads else s.deaf_until_ended()
        lines = log.splitlines()
        at = [i for i, line in enumerate(lines) if line.endswith("timeout!")]
        check(at, "%s: no timeout line in\n%s" % (name, log))
        want = re.compile(r"timeout: waited 2 sec for %s$" % detail)
        check(at[-1] + 1 < len(lines) and want.search(lines[at[-1] + 1]),
              "%s: the line after 'timeout!' is not %r:\n%s" % (name, want.pattern, "\n".join(lines[at[-1]:at[-1] + 3])))


def main():
    run_cases([each_timeout_names_what_the_remote_owed])


if __name__ == "__main__":
    main()
