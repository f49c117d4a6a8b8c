"""Rate limits measured over real transfers between two mavex processes.

Each case sends files from the answering site A to the calling site B over
a socket pair, with a limit from a `limit-rate` rule matched by the file's
name, from a node's `-bw` option (either side, either direction), or from a
percentage rule scaled by the node's `-bw`. A limited file must take at
least 0.6 times the time its limit allows (measured by the sender from its
offer to the remote's M_GOT, and by the whole session): a limit can only
make a transfer slower, so a loaded machine cannot break this bound. A
file no rule matches in the same session goes unlimited: after its offer
the sender's limiter makes no check at all (it logs each one), which no
load can change either. A limit that stalls does not let the session end
within the generous time each case is given.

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
    # At least 0.6x of the ideal time; the figure counts whole seconds, so a
    # second less is allowed for as well.
    ideal = SIZE / limit
    fastest = SIZE / max(ideal * 0.6 - 1, 1)
    check(cps <= fastest, "%s: %.0f cps, the limit allows at most %.0f" % (where, cps, fastest))


def check_unlimited(log, name, where):
    """No limiter check in the sender's log after the offer of name."""
    offer = re.search(r"sending \S+ as %s \(" % re.escape(name), log)
    check(offer, "%s: %s was not sent" % (where, name))
    checks = re.findall(r"current cps is \d+, avg\. cps is \d+", log[offer.start():])
    check(not checks, "%s: %s held back by a limit: %s" % (where, name, checks[:3]))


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
    # The receiver takes the file at its own pace while all of it already
    # sits in the socket buffers: the sender hears nothing until the M_GOT,
    # longer than the usual 8-second timeout of these tests.
    ("node -bw of the receiver", "timeout 30\n", "", "-bw 0/10k",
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
            check_unlimited(r.log_a, fname, name)
    ideal = sum(SIZE / limit for _, limit in files if limit)
    check(took >= 0.6 * ideal, "%s: session took %.1f s, the limits allow no less than %.1f s" % (name, took, ideal))
    for line in a_lines:
        logged(r.log_a, line)
    for line in b_lines:
        logged(r.log_b, line)


def main():
    run_cases([(limited_transfer, c) for c in CASES])


if __name__ == "__main__":
    main()
