"""A node's receive limit holds while the session also sends.

The answering site A limits its link to the calling site B with `-bw` on
B's node line, and both sites send each other a file in the same session,
so A's loop turns for its output all the while its input is limited. The
script times each limited file from the moment A's log shows it started
(its offer taken, or made) to the moment the receiver has it under its
final name: that must take at least 0.8 times what the limit allows. A
limit only makes a transfer slower, so a loaded machine cannot break this
bound. Where A's send limit is low too, A's file is timed against it the
same way.

Usage: python3 rate_limit_both_ways_test.py <path-to-mavex>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_HEX, B_HEX, FILE_TIME, Result, check, content, finish, flo, logged,  # noqa: E402
                       make_file, pair, read, run_cases, start_session)

MAVEX = sys.argv[1]
KIB = 1024


class LogWatch:
    """A growing log file, read on from where the last look stopped."""

    def __init__(self, path):
        self.path, self.pos, self.text = path, 0, ""

    def look(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.pos)
                new = f.read()
        except FileNotFoundError:
            return
        self.pos += len(new)
        self.text += new.decode("latin-1")


class Arrival:
    """When A's log shows a file started and when its receiver has it whole."""

    def __init__(self, started_line, site, name, size, limit, what):
        self.started_line, self.site, self.name = started_line, site, name
        self.size, self.limit, self.what = size, limit, what
        self.started = self.whole = None

    def look(self, log, now):
        if self.whole is not None:
            return
        if self.started is None and self.started_line in log.text:
            self.started = now
        if os.path.exists(os.path.join(self.site.inbound, self.name)):
            # Whole between two looks: it took no time worth counting.
            self.whole = now
            if self.started is None:
                self.started = now

    def check_kept(self, case):
        check(self.whole is not None, "%s: %s never arrived whole (%s)" % (case, self.name, self.what))
        took = self.whole - self.started
        ideal = self.size / self.limit
        check(took >= 0.8 * ideal, "%s: %s took %d bytes in %.2f s (%.0f cps), the limit is %d cps"
              % (case, self.what, self.size, took, self.size / max(took, 0.001), self.limit))


def run_watched(a, b, arrivals, timeout):
    """One session between A and B, looking at the arrivals every few milliseconds."""
    log = LogWatch(a.log)
    answerer, caller = start_session(MAVEX, a, b)
    deadline = time.monotonic() + timeout
    try:
        while any(x.whole is None for x in arrivals) and time.monotonic() < deadline:
            if answerer.poll() is not None and caller.poll() is not None:
                break
            log.look()
            now = time.monotonic()
            for x in arrivals:
                x.look(log, now)
            time.sleep(0.002)
        rc_a, out_a = finish(answerer, timeout)
    finally:
        rc_b, out_b = finish(caller, timeout)
    log.look()
    for x in arrivals:
        x.look(log, time.monotonic())
    return Result(rc_a, rc_b, a, b, out_a, out_b)


# (name, A's -bw for B, A's send limit then, bytes A sends, bytes A receives at
#  its receive limit). Each limited direction takes about two seconds.
CASES = (
    ("both directions limited", "-bw 256k", 256 * KIB, 512 * KIB, 512 * KIB, 256 * KIB),
    ("a fast send beside a slow receive", "-bw 100M/128k", 0, 8192 * KIB, 256 * KIB, 128 * KIB),
)


def both_ways(root, case):
    name, bw, send_limit, out_size, in_size, recv_limit = case
    a, b = pair(root, a_extra="timeout 30\n", b_extra="timeout 30\n", a_node_opts=bw)
    out = make_file(a.file("out.bin"), content(out_size, "out.bin"), FILE_TIME)
    inc = make_file(b.file("in.bin"), content(in_size, "in.bin"), FILE_TIME)
    flo(a.outbound(B_HEX + ".flo"), [a.file("out.bin")])
    flo(b.outbound(A_HEX + ".flo"), [b.file("in.bin")])
    arrivals = [Arrival("receiving in.bin (", a, "in.bin", in_size, recv_limit, "A's receive")]
    if send_limit:
        offer = "sending %s as out.bin (" % a.file("out.bin")
        arrivals.append(Arrival(offer, b, "out.bin", out_size, send_limit, "A's send"))
    r = run_watched(a, b, arrivals, timeout=int(in_size / recv_limit * 4) + 60)
    r.both_ok()
    check(read(os.path.join(b.inbound, "out.bin")) == out, "%s: out.bin arrived damaged" % name)
    check(read(os.path.join(a.inbound, "in.bin")) == inc, "%s: in.bin arrived damaged" % name)
    logged(r.log_a, "Session recv rate limit is %d cps" % recv_limit)
    logged(r.log_a, "rate limit for in.bin is %d cps" % recv_limit)
    if send_limit:
        logged(r.log_a, "rate limit for out.bin is %d cps" % send_limit)
    for x in arrivals:
        x.check_kept(name)


def main():
    run_cases([(both_ways, c) for c in CASES])


if __name__ == "__main__":
    main()
