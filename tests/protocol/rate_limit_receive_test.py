"""A receive rate limit holds back data that arrived in the same read as its offer.

A scripted caller logs into `mavex -i`, whose `limit-rate 10k *.lim` limits
what it receives of files named *.lim, and writes a whole batch at once:
the M_FILE of a limited file with all its data, or an unlimited file with
its data followed by the limited one. Every byte of the limited file must
pass the limiter, however it was read: its M_GOT cannot come before the
time the limit allows (a limit only makes a transfer slower, so this
bound holds on a loaded machine too), and no read under the limit takes
more than a tenth of a second's worth of it.

Usage: python3 rate_limit_receive_test.py <path-to-mavex>
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (B_ADDR, FILE_TIME, M_EOB, M_FILE, M_GOT, ScriptedCaller, check,  # noqa: E402
                       command_frame, content, data_frame, logged, pair, read, run_cases)

MAVEX = sys.argv[1]
LIMIT = 10240                 # bytes per second
LIMITED_SIZE = 30 * 1024      # three seconds at the limit
CALLERS = []


def file_frames(name, data, block=4096):
    frames = [command_frame(M_FILE, "%s %d %d 0" % (name, len(data), FILE_TIME))]
    frames += [data_frame(data[i:i + block]) for i in range(0, len(data), block)]
    return b"".join(frames)


def reads_under_limit(log, name):
    """Sizes of the reads logged after the offer of name was taken."""
    start = log.find("receiving %s (" % name)
    check(start >= 0, "%s was not received" % name)
    return [int(n) for n in re.findall(r"Read (\d+) bytes", log[start:])]


# (name, files written in one go before the limited one: (name, size))
CASES = (
    ("the offer and its data in one write", ()),
    ("after an unlimited file in the same write", (("big.bin", 1 << 20),)),
)


def limited_after(root, case):
    name, before = case
    a, _ = pair(root, a_extra="limit-rate 10k *.lim\n")
    c = ScriptedCaller(MAVEX, a)
    CALLERS.append(c)
    c.login()
    c.expect(M_EOB)
    files = [(n, content(size, n)) for n, size in before] + [("slow.lim", content(LIMITED_SIZE, "slow.lim"))]
    started = time.monotonic()
    c.peer.send_raw(b"".join(file_frames(n, data) for n, data in files))
    for n, data in files:
        c.expect(M_GOT, "%s %d %d" % (n, len(data), FILE_TIME))
    took = time.monotonic() - started
    ideal = LIMITED_SIZE / LIMIT
    check(took >= 0.6 * ideal, "%s: slow.lim confirmed after %.2f s, the limit allows no less than %.1f s"
          % (name, took, ideal))
    rc, log = c.end()
    check(rc == 0, "%s: status %d; log tail %r" % (name, rc, log[-1500:]))
    logged(log, "done (from %s, OK" % B_ADDR)
    logged(log, "rate limit for slow.lim is 10240 cps")
    for n, data in files:
        check(read(os.path.join(a.inbound, n)) == data, "%s: %s arrived damaged" % (name, n))
    reads = reads_under_limit(log, "slow.lim")
    check(reads and max(reads) <= LIMIT // 10, "%s: reads under the limit of up to %d bytes"
          % (name, max(reads or [0])))


def main():
    try:
        run_cases([(limited_after, c) for c in CASES])
    finally:
        for c in CALLERS:
            if c.proc.poll() is None:
                c.kill()


if __name__ == "__main__":
    main()
