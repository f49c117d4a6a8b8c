"""Offers mavex only answers, namesakes, links, empty rests and resume counts.

A scripted caller logs into `mavex -i` and checks, frame by frame:
- offers answered with M_GET (NR offers) make no partial pair, and many of
  them cost no more with thousands of other partials lying in the
  temporary inbound;
- a thousand files of one name are all saved under distinct names, each
  found with a single failed rename;
- a link in the inbound is never taken for the offered file;
- a file with nothing left to send (0 bytes, or a resume at its size) is
  complete at its offer, with or without an empty data frame after it;
- after a resume, "rcvd:"/"sent:" and the session totals count the bytes
  that moved in this session and say where it resumed from.

Usage: python3 transfer_receive_offers_test.py <path-to-mavex>
"""

import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (B_ADDR, B_HEX, FILE_TIME, M_EOB, M_FILE, M_GET, M_GOT, ScriptedCaller, check,  # noqa: E402
                       command_frame, content, data_frame, flo, logged, make_file, mtime, not_logged, pair,
                       read, run_cases)

MAVEX = sys.argv[1]
OTHER_ADDR = "2:5020/99@fidonet"
CALLERS = []


def caller(site, **kwargs):
    """A logged-in scripted caller, ended by main() when a case fails half way."""
    c = ScriptedCaller(MAVEX, site, **kwargs)
    CALLERS.append(c)
    return c.login()


def session_ok(c, timeout=20):
    """Ends the batch; the session must end well within `timeout` seconds."""
    started = time.monotonic()
    rc, log = c.end(timeout=timeout)
    check(rc == 0, "status %d; log tail %r" % (rc, log[-1500:]))
    check(time.monotonic() - started < 5, "the session waited %.1f s to end" % (time.monotonic() - started))
    logged(log, "done (from %s, OK" % B_ADDR)
    return log


def foreign_partials(site, count):
    """count partial pairs of another remote: what a busy temporary inbound holds."""
    for i in range(count):
        stem = os.path.join(site.temp_inbound, "%08x" % (0x10000000 + i))
        with open(stem + ".hr", "w") as f:
            f.write("foreign%d.bin 5000 %d %s\n" % (i, FILE_TIME, OTHER_ADDR))
        with open(stem + ".dt", "wb") as f:
            f.write(b"x" * 10)


def ours(site):
    """Partial files that are not the foreign ones."""
    return [n for n in site.partials() if not n.startswith("1")]


def nr_offers_answered_with_m_get_make_no_pair_at_any_count(root):
    a, _ = pair(root)
    foreign_partials(a, 2000)
    c = caller(a)
    c.expect(M_EOB)
    started = time.monotonic()
    for batch in range(0, 2000, 200):
        names = ["nr%04d.bin" % i for i in range(batch, batch + 200)]
        c.peer.send_raw(b"".join(command_frame(M_FILE, "%s %d %d -1" % (n, 1000 + i, FILE_TIME))
                                 for i, n in enumerate(names)))
        for i, n in enumerate(names):
            c.expect(M_GET, "%s %d %d 0" % (n, 1000 + i, FILE_TIME))
    elapsed = time.monotonic() - started
    check(ours(a) == [], "answered offers left partial files: %s" % ours(a)[:10])
    check(len(a.partials()) == 4000, "the other remote's partials changed: %d files" % len(a.partials()))
    # Far above what 2,000 look-ups take; a scan of the directory per offer
    # takes many times longer.
    check(elapsed < 60, "2,000 NR offers took %.1f s" % elapsed)
    # An NR offer whose data follows is still received.
    data = content(3000, "nr")
    c.send(M_FILE, "taken.bin %d %d -1" % (len(data), FILE_TIME))
    c.expect(M_GET, "taken.bin %d %d 0" % (len(data), FILE_TIME))
    c.offer("taken.bin", len(data), FILE_TIME, 0)
    c.data(data)
    c.expect(M_GOT, "taken.bin %d %d" % (len(data), FILE_TIME))
    check(read(os.path.join(a.inbound, "taken.bin")) == data, "NR file differs")
    # The session breaks off: no clean-up runs, and still no pair is left.
    c.close()
    check(ours(a) == [], "partial files after the session: %s" % ours(a)[:10])


def thousand_files_of_one_name_are_all_saved_under_distinct_names(root):
    a, _ = pair(root)
    count = 1000
    c = caller(a, timeout=60)
    c.expect(M_EOB)
    started = time.monotonic()
    for batch in range(0, count, 100):
        frames = []
        for i in range(batch, batch + 100):
            body = b"copy %d" % i
            frames.append(command_frame(M_FILE, "same.txt %d %d 0" % (len(body), FILE_TIME + 2 * i)))
            frames.append(data_frame(body))
        c.peer.send_raw(b"".join(frames))
        for i in range(batch, batch + 100):
            c.expect(M_GOT, "same.txt %d %d" % (len(b"copy %d" % i), FILE_TIME + 2 * i))
    elapsed = time.monotonic() - started
    log = session_ok(c, timeout=60)
    names = sorted(n for n in os.listdir(a.inbound) if n.startswith("same.txt"))
    check(len(names) == count, "%d files saved" % len(names))
    check(set(names) == {"same.txt"} | {"same.txt.%d" % i for i in range(1, count)}, "names %r" % names[:5])
    saved = sorted(read(os.path.join(a.inbound, n)) for n in names)
    check(saved == sorted(b"copy %d" % i for i in range(count)), "contents differ")
    # One failed rename (onto "same.txt") per namesake, not one per earlier copy.
    failed = log.count("error renaming `same.txt'")
    check(failed <= count, "%d failed renames for %d files" % (failed, count))
    check(elapsed < 120, "1,000 namesakes took %.1f s" % elapsed)


def link_in_the_inbound_is_never_the_offered_file(root):
    a, _ = pair(root)
    data = content(4000, "link")
    target = a.file("target.bin")
    make_file(target, data, FILE_TIME)
    os.symlink(target, os.path.join(a.inbound, "linked.bin"))
    c = caller(a)
    c.expect(M_EOB)
    c.offer("linked.bin", len(data), FILE_TIME)
    c.data(data)
    c.expect(M_GOT, "linked.bin %d %d" % (len(data), FILE_TIME))
    log = session_ok(c)
    not_logged(log, "already have linked.bin")
    check(os.path.islink(os.path.join(a.inbound, "linked.bin")), "the link was replaced")
    check(read(target) == data and mtime(target) == FILE_TIME, "the link's target changed")
    saved = os.path.join(a.inbound, "linked.bin.1")
    check(os.path.isfile(saved) and not os.path.islink(saved) and read(saved) == data, "file not saved beside the link")


def partial_pair(site, stem, name, data, size):
    with open(os.path.join(site.temp_inbound, stem + ".hr"), "w") as f:
        f.write("%s %d %d %s\n" % (name, size, FILE_TIME, B_ADDR))
    with open(os.path.join(site.temp_inbound, stem + ".dt"), "wb") as f:
        f.write(data)


def files_with_nothing_left_to_send_are_complete_at_their_offer(root):
    a, _ = pair(root)
    full = content(100, "full")
    partial_pair(a, "0000cafe", "full.bin", full, len(full))
    c = caller(a)
    c.expect(M_EOB)
    # A 0-byte file without a data frame, offered plainly and in NR mode.
    c.offer("empty.bin", 0, FILE_TIME)
    c.expect(M_GOT, "empty.bin 0 %d" % FILE_TIME)
    c.send(M_FILE, "emptynr.bin 0 %d -1" % FILE_TIME)
    c.expect(M_GET, "emptynr.bin 0 %d 0" % FILE_TIME)
    c.offer("emptynr.bin", 0, FILE_TIME, 0)
    c.expect(M_GOT, "emptynr.bin 0 %d" % FILE_TIME)
    # A resume whose rest is zero: the partial is already whole.
    c.offer("full.bin", len(full), FILE_TIME)
    c.expect(M_GET, "full.bin %d %d %d" % (len(full), FILE_TIME, len(full)))
    c.offer("full.bin", len(full), FILE_TIME, len(full))
    c.expect(M_GOT, "full.bin %d %d" % (len(full), FILE_TIME))
    # A 0-byte file with its empty data frame, then a plain file.
    c.offer("framed.bin", 0, FILE_TIME)
    c.data(b"")
    c.expect(M_GOT, "framed.bin 0 %d" % FILE_TIME)
    after = content(2000, "after")
    answer = c.send_file("after.bin", after)
    check(answer.cmd == M_GOT and answer.text == "after.bin %d %d" % (len(after), FILE_TIME), "answer %r" % answer)
    log = session_ok(c)
    for name in ("empty.bin", "emptynr.bin", "framed.bin"):
        path = os.path.join(a.inbound, name)
        check(os.path.isfile(path) and os.path.getsize(path) == 0 and mtime(path) == FILE_TIME, "%s not saved" % name)
    check(read(os.path.join(a.inbound, "full.bin")) == full, "whole partial not saved")
    check(read(os.path.join(a.inbound, "after.bin")) == after, "file after the empty frame differs")
    check(a.partials() == [], "partials left: %s" % a.partials())
    logged(log, "rcvd: empty.bin (0, 0.00 CPS, %s)\n" % B_ADDR)
    logged(log, "rcvd: full.bin (0, 0.00 CPS, %s) resumed from offset %d\n" % (B_ADDR, len(full)))
    not_logged(log, "due to remote bug")
    not_logged(log, "ignoring data block")


def resumed_receive_counts_the_bytes_of_this_session(root):
    a, _ = pair(root)
    data = content(300000, "resume")
    partial_pair(a, "0000beef", "resume.dat", data[:100000], len(data))
    c = caller(a)
    c.expect(M_EOB)
    c.offer("resume.dat", len(data), FILE_TIME)
    c.expect(M_GET, "resume.dat %d %d 100000" % (len(data), FILE_TIME))
    c.offer("resume.dat", len(data), FILE_TIME, 100000)
    c.data(data[100000:])
    c.expect(M_GOT, "resume.dat %d %d" % (len(data), FILE_TIME))
    plain = content(5000, "plain")
    answer = c.send_file("plain.dat", plain)
    check(answer.cmd == M_GOT, "answer %r" % answer)
    log = session_ok(c)
    check(read(os.path.join(a.inbound, "resume.dat")) == data, "resumed file differs")
    check(re.search(r"rcvd: resume\.dat \(200000, [0-9.]+ CPS, %s\) resumed from offset 100000\n" % B_ADDR, log),
          "no resumed rcvd: line")
    check(re.search(r"rcvd: plain\.dat \(5000, [0-9.]+ CPS, %s\)\n" % B_ADDR, log), "plain rcvd: line changed")
    logged(log, "S/R: 0/2 (0/205000 bytes))")


def collect(c, name, offset, size, timeout=30):
    """Frames until the offer of name at offset has all its bytes; M_EOB and M_NUL may come between."""
    deadline = time.monotonic() + timeout
    while True:
        for g in c.incoming:
            if g["name"] == name and g["offset"] == offset and len(g["data"]) + offset >= size:
                return g
        left = deadline - time.monotonic()
        check(left > 0, "%s from %d did not arrive" % (name, offset))
        f = c.peer.frame(timeout=left)
        check(f is not None, "mavex closed the connection while sending")
        c._take(f)
        check(not f.is_cmd or f.cmd in (M_FILE, M_EOB, 0), "unexpected %r while receiving" % f)


def resumed_send_counts_the_bytes_of_this_session(root):
    a, _ = pair(root)
    data = content(200000, "send")
    path = a.file("out.bin")
    make_file(path, data, FILE_TIME)
    flo(a.outbound(B_HEX + ".flo"), [path])
    c = caller(a)
    whole = collect(c, "out.bin", 0, len(data))
    check(whole["data"] == data, "first copy differs")
    c.incoming = []
    # The receiver asks again from 150000, as after a cut connection.
    c.send(M_GET, "out.bin %d %d 150000" % (len(data), FILE_TIME))
    rest = collect(c, "out.bin", 150000, len(data))
    check(rest["data"] == data[150000:], "resent rest differs")
    c.send(M_GOT, "out.bin %d %d" % (len(data), FILE_TIME))
    log = session_ok(c)
    check(re.search(r"sent: %s \(50000, [0-9.]+ CPS, %s\) resumed from offset 150000\n"
                    % (re.escape(path), "2:5020/2@fidonet"), log), "no resumed sent: line")
    logged(log, "S/R: 1/0 (50000/0 bytes))")


def plain_send_line_keeps_its_form(root):
    a, _ = pair(root)
    data = content(7000, "plain send")
    path = a.file("plain.bin")
    make_file(path, data, FILE_TIME)
    flo(a.outbound(B_HEX + ".flo"), [path])
    c = caller(a)
    g = collect(c, "plain.bin", 0, len(data))
    check(g["data"] == data, "file differs")
    c.send(M_GOT, "plain.bin %d %d" % (len(data), FILE_TIME))
    log = session_ok(c)
    check(re.search(r"sent: %s \(7000, [0-9.]+ CPS, 2:5020/2@fidonet\)\n" % re.escape(path), log),
          "plain sent: line changed")
    logged(log, "S/R: 1/0 (7000/0 bytes))")


def end_left_callers():
    """Ends the scripted callers a failed case left running."""
    for c in CALLERS:
        if c.proc.poll() is None:
            c.kill()
    CALLERS.clear()


def main():
    run_cases((nr_offers_answered_with_m_get_make_no_pair_at_any_count,
               thousand_files_of_one_name_are_all_saved_under_distinct_names,
               link_in_the_inbound_is_never_the_offered_file,
               files_with_nothing_left_to_send_are_complete_at_their_offer,
               resumed_receive_counts_the_bytes_of_this_session,
               resumed_send_counts_the_bytes_of_this_session,
               plain_send_line_keeps_its_form),
              after_each=end_left_callers)


if __name__ == "__main__":
    main()
