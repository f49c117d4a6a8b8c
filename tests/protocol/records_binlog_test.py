"""The binary session log and the history files, decoded byte by byte.

Two mavex processes run a session with a file each way; each side appends
one 28-byte record to its binary log and one 116-byte record to the
history file of its direction (the caller's outgoing history, the
answerer's incoming one). A session that ends before the remote presents
an address leaves a failed record with the address 0:0/0.0 and no history
record; a history file alone is written without a binary log.

Usage: python3 records_binlog_test.py <path-to-mavex>
"""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_HEX, B_HEX, check, finish, make_file, pair, read, run_cases, run_session,  # noqa: E402
                       start_answerer)

MAVEX = sys.argv[1]
TZOFF = 5400            # 1.5 hours: local time = UTC + 5400 s in every record


def binlog_records(path):
    data = read(path)
    check(len(data) % 28 == 0, "binary log of %d bytes is not made of 28-byte records" % len(data))
    return [struct.unpack("<4h4I2BH", data[i:i + 28]) for i in range(0, len(data), 28)]


def history_records(path):
    data = read(path)
    check(len(data) % 116 == 0, "history of %d bytes is not made of 116-byte records" % len(data))
    out = []
    for i in range(0, len(data), 116):
        r = data[i:i + 116]
        zone, net, node, point = struct.unpack("<4h", r[0:8])
        start, end = struct.unpack("<2I", r[24:32])
        rcvd, sent, reserved = struct.unpack("<3I", r[104:116])
        out.append({"addr": (zone, net, node, point), "domain": r[8:24], "start": start, "end": end,
                    "sys": r[32:64], "loc": r[64:104], "rcvd": rcvd, "sent": sent, "reserved": reserved})
    return out


def text_field(text, size):
    return text.encode() + b"\0" * (size - len(text))


def records(root, name):
    return {k: os.path.join(root, "%s-%s" % (name, k)) for k in ("bin", "in", "out")}


def config_lines(paths):
    return "binlog %s\nfdinhist %s\nfdouthist %s\ntzoff %d\n" % (paths["bin"], paths["in"], paths["out"], TZOFF)


def a_session_leaves_one_record_per_side_in_each_file(root):
    ra, rb = records(root, "a"), records(root, "b")
    a, b = pair(root, a_extra=config_lines(ra), b_extra=config_lines(rb))
    make_file(a.outbound(B_HEX + ".hut"), 3000)
    make_file(b.outbound(A_HEX + ".hut"), 5000)
    before = int(time.time())
    run_session(MAVEX, a, b).both_ok()
    after = int(time.time())

    # The answerer: kind 2, the caller's address; the caller: kind 1, the called node.
    for paths, addr, kind, rcvd, sent, other, hist, no_hist in (
            (ra, (2, 5020, 2, 0), 2, 5000, 3000, "b", "in", "out"),
            (rb, (2, 5020, 1, 0), 1, 3000, 5000, "a", "out", "in")):
        recs = binlog_records(paths["bin"])
        check(len(recs) == 1, "%d binary records, not 1" % len(recs))
        z, n, f, p, start, duration, r_bytes, s_bytes, r_files, s_files, k = recs[0]
        check((z, n, f, p) == addr, "binary record address %r, not %r" % ((z, n, f, p), addr))
        check(before + TZOFF <= start <= after + TZOFF, "start %d not in the session's local time" % start)
        check(0 <= duration <= after - before + 1, "duration %d" % duration)
        check((r_bytes, s_bytes, r_files, s_files, k) == (rcvd, sent, 1, 1, kind),
              "counters/kind %r" % ((r_bytes, s_bytes, r_files, s_files, k),))

        check(not os.path.exists(paths[no_hist]), "a %s history record for the wrong direction" % no_hist)
        hists = history_records(paths[hist])
        check(len(hists) == 1, "%d history records, not 1" % len(hists))
        h = hists[0]
        check(h["addr"] == addr, "history address %r" % (h["addr"],))
        check(h["domain"] == text_field("fidonet", 16), "domain field %r" % h["domain"])
        check(h["start"] == start, "history start %d, binary start %d" % (h["start"], start))
        check(start <= h["end"] <= after + TZOFF and h["end"] - h["start"] >= duration,
              "history end %d" % h["end"])
        check(h["sys"] == text_field("Test " + other, 32), "system name field %r" % h["sys"])
        check(h["loc"] == text_field("Loc " + other, 40), "location field %r" % h["loc"])
        check((h["rcvd"], h["sent"], h["reserved"]) == (rcvd, sent, 0), "history counters %r" % (h,))

    # A second session appends; it never rewrites the first records.
    make_file(a.file("second.txt"), 10)
    with open(a.outbound(B_HEX + ".hlo"), "w") as f:
        f.write(a.file("second.txt") + "\n")
    run_session(MAVEX, a, b).both_ok()
    check(len(binlog_records(ra["bin"])) == 2 and len(history_records(ra["in"])) == 2, "records not appended")
    check(binlog_records(ra["bin"])[1][6:11] == (0, 10, 0, 1, 2), "second record %r" % (binlog_records(ra["bin"])[1],))


def a_session_without_an_address_is_a_failed_record_without_history(root):
    ra = records(root, "a")
    a, _ = pair(root, a_extra=config_lines(ra))
    ours, theirs = socket.socketpair()
    proc = start_answerer(MAVEX, a, ours, ["-a", "127.0.0.1"])
    ours.close()
    theirs.recv(100)
    theirs.close()
    finish(proc, 30)
    recs = binlog_records(ra["bin"])
    check(len(recs) == 1, "%d binary records" % len(recs))
    check(recs[0][0:4] == (0, 0, 0, 0), "address %r, not 0:0/0.0" % (recs[0][0:4],))
    check(recs[0][6:11] == (0, 0, 0, 0, 3), "counters/kind %r: a failed record" % (recs[0][6:11],))
    check(not os.path.exists(ra["in"]) and not os.path.exists(ra["out"]), "a history record without an address")


def a_history_file_is_written_without_a_binary_log(root):
    ra, rb = records(root, "a"), records(root, "b")
    a, b = pair(root, a_extra="fdinhist %s\n" % ra["in"], b_extra="fdouthist %s\n" % rb["out"])
    run_session(MAVEX, a, b).both_ok()
    check(not os.path.exists(ra["bin"]) and not os.path.exists(rb["bin"]), "a binary log that was not asked for")
    check(history_records(ra["in"])[0]["addr"] == (2, 5020, 2, 0), "answerer's history")
    check(history_records(rb["out"])[0]["addr"] == (2, 5020, 1, 0), "caller's history")


def a_log_that_cannot_be_opened_is_reported_and_the_session_goes_on(root):
    ra = records(root, "a")
    missing = os.path.join(root, "no-such-dir", "bin")
    hist = os.path.join(root, "no-such-dir", "hist")
    a, b = pair(root, a_extra="binlog %s\nfdinhist %s\n" % (missing, hist))
    r = run_session(MAVEX, a, b)
    r.both_ok()
    check("unable to open binary log file `%s'" % missing in r.log_a, "no line for the binary log")
    check("failed to write to %s" % hist in r.log_a, "no line for the history file")
    check(not os.path.exists(ra["in"]), "history written elsewhere")


def main():
    run_cases((a_session_leaves_one_record_per_side_in_each_file,
               a_session_without_an_address_is_a_failed_record_without_history,
               a_history_file_is_written_without_a_binary_log,
               a_log_that_cannot_be_opened_is_reported_and_the_session_goes_on))


if __name__ == "__main__":
    main()
