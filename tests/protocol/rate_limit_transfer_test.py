"""Rate limits measured over real transfers between two mavex processes.

Each case sends files from the answering site A to the calling site B over
a socket pair, with a limit from a `limit-rate` rule matched by the file's
name, from a node's `-bw` option (either side, either direction), or from a
percentage rule scaled by the node's `-bw`. A limited file must take at
least 0.6 times and at most 3 times the time its limit allows (measured by
the sender from its offer to the remote's M_GOT, and by the whole session);
a file no rule matches in the same session goes unlimited. The bounds are
generous on purpose: they catch a limit that is ignored, applied to the
wrong file or direction, or that stalls, not small timing noise.

Usage: python3 rate_limit_transfer_test.py <path-to-mavex>
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import B_HEX, FILE_TIME, check, content, flo, logged, make_file, pair, read, run_cases, run_session  # noqa: E402

MAVEX = sys.argv[1]

LIMIT = 10240          # bytes per second
SIZE = 100 * 1024      # about ten seconds at the limit
IDEAL = SIZE / LIMIT


def sent_cps(log, name):
    """The sender's figure for name: bytes over whole seconds from offer to M_GOT."""
    m = re.search(r"sent: \S*%s \((\d+), ([0-9.]+) CPS" % re.escape(name), log)
    check(m, "no sent line for %s" % name)
    return int(m.group(1)), float(m.group(2))


def check_limited(cps, limit, where):
    # 0.6x..3x of the ideal time; the figure counts whole seconds, so a
    # second either way is allowed for as well.
    ideal = SIZE / limit
    fastest = SIZE / max(ideal * 0.6 - 1, 1)
    slowest = SIZE / (ideal * 3 + 1)
    check(slowest <= cps <= fastest, "%s: %.0f cps, expected %.0f..%.0f" % (where, cps, slowest, fastest))


# (name, A's extra lines, A's node options for B, B's node options for A,
#  files A sends: (name, its limit or 0), log lines on A, log lines on B)
# In the configuration "%%" is a percent sign ("%NAME%" names an environment
# variable): "50%%" is the rate 50%.
CASES = (
    ("rule by name", "limit-rate 10k *.bin\n", "", "",
     (("slow.bin", LIMIT), ("fast.txt", 0)),
     ["slow.bin matches rate limit mask *.bin", "rate limit for slow.bin is 10240 cps",
      "rate for fast.txt is unlimited"], []),
    ("node -bw of the sender", "", "-bw 10k", "",
     (("slow.dat", LIMIT),),
     ["Session send rate limit is 10240 cps or 0%", "rate limit for slow.dat is 10240 cps"], []),
    ("percentage rule of the node's -bw", "limit-rate 50%% *.dat\n", "-bw 20k", "",
     (("half.dat", LIMIT), ("full.txt", 2 * LIMIT)),
     ["half.dat matches rate limit mask *.dat", "rate limit for half.dat is 10240 cps",
      "rate limit for full.txt is 20480 cps"], []),
    ("node -bw of the receiver", "", "", "-bw 0/10k",
     (("slow.dat", LIMIT),),
     ["rate for slow.dat is unlimited"], ["Session recv rate limit is 10240 cps or 0%",
                                          "rate limit for slow.dat is 10240 cps"]),
)


def limited_transfer(root, case):
    name, a_extra, a_opts, b_opts, files, a_lines, b_lines = case
    a, b = pair(root, a_extra=a_extra, a_node_opts=a_opts, b_node_opts=b_opts)
    sent = {}
    for i, (fname, _) in enumerate(files):
        sent[fname] = make_file(a.file(fname), content(SIZE, fname), FILE_TIME + 2 * i)
    flo(a.outbound(B_HEX + ".flo"), ["^" + a.file(f) for f, _ in files])
    start = time.monotonic()
    r = run_session(MAVEX, a, b, timeout=int(IDEAL * 3 * len(files)) + 60)
    took = time.monotonic() - start
    r.both_ok()
    for fname, limit in files:
        check(read(os.path.join(b.inbound, fname)) == sent[fname], "%s: %s arrived damaged" % (name, fname))
        size, cps = sent_cps(r.log_a, fname)
        check(size == SIZE, "%s: %s counted %d bytes" % (name, fname, size))
        if limit:
            check_limited(cps, limit, "%s, %s" % (name, fname))
        else:
            check(cps > 3 * LIMIT, "%s: %s held back (%.0f cps)" % (name, fname, cps))
    ideal = sum(SIZE / limit for _, limit in files if limit)
    check(0.6 * ideal <= took <= 3 * ideal + 10, "%s: session took %.1f s, ideal %.1f s" % (name, took, ideal))
    for line in a_lines:
        logged(r.log_a, line)
    for line in b_lines:
        logged(r.log_b, line)


def main():
    run_cases([(limited_transfer, c) for c in CASES])


if __name__ == "__main__":
    main()
