"""ND mode end to end: link-status records across a dropped session, and the
ND/NDA option negotiation on both sides.

1. Sending in ND mode: no next file (nor M_EOB) before the remote's M_GOT
   of the last one. The remote's M_GOT is kept in "<link>.stc" (the text
   as the remote sent it, no line end) and the file leaves the spool. When
   the connection drops right after that M_GOT, the record stays; the next
   ND session offers the record and no data, whether the remote asks for it
   at its size (one empty data frame, then M_GOT) or confirms it at once,
   and the record is gone once the session ends normally.
2. Receiving in our ND mode: a complete file is confirmed but keeps its
   partial name until the sender's next M_FILE or M_EOB shows it saw our
   M_GOT; after a drop it stays partial, and the sender's status record in
   the next session completes it without a byte of data.
3. The answering side's option reply and ND decision for each combination
   of the caller's ND/NDA words and our node's -nd option; the calling
   side's decision for each answer (one-sided ND without NDA is off).

Usage: python3 nd_link_status_test.py <path-to-mavex>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_ADDR, A_HEX, B_HEX, FILE_TIME, M_ADR, M_EOB, M_FILE, M_GET, M_GOT, M_NUL, M_OK, M_PWD,  # noqa: E402
                       PASSWORD, Peer, PeerError, ScriptedCaller, check, finish, flo, logged, content, make_file, pair,
                       read, run_cases, run_session, socket_pair, start_caller, wait_for)

MAVEX = sys.argv[1]

DATA = b"0123456789"
GOT_TEXT = "doc.txt %d %d" % (len(DATA), FILE_TIME)


def frames_until(c, cmd):
    """Frames up to and including the next command cmd (M_NUL notes skipped)."""
    seen = []
    while True:
        f = c.peer.frame()
        check(f is not None, "mavex closed the connection; seen %r" % (c.peer.seen[-10:],))
        if f.is_cmd and f.cmd == M_NUL:
            continue
        seen.append(f)
        if f.is_cmd and f.cmd == cmd:
            return seen


def send_and_drop_after_got(a):
    """Session 1: the file goes out in ND mode; the link drops after M_GOT."""
    c = ScriptedCaller(MAVEX, a, options="NR ND").login()
    c.expect(M_FILE, "%s -1" % GOT_TEXT)
    c.send(M_GET, "%s 0" % GOT_TEXT)
    c.expect(M_FILE, "%s 0" % GOT_TEXT)
    got = c.receive_files(1)
    check(got[0]["data"] == DATA, "data %r" % got[0]["data"])
    c.send(M_GOT, GOT_TEXT)
    stc = a.outbound(B_HEX + ".stc")
    wait_for(lambda: os.path.exists(stc) and read(stc) == GOT_TEXT.encode(), what="the link status record")
    wait_for(lambda: not os.path.exists(a.file("doc.txt")), what="the confirmed file to leave the spool")
    _, log = c.close()
    logged(log, "Set link status for 2:5020/2.0 to '%s'" % GOT_TEXT)
    check(read(stc) == GOT_TEXT.encode(), "record after the drop: %r" % read(stc))


def answer_by_get(c):
    c.send(M_GET, "%s %d" % (GOT_TEXT, len(DATA)))
    c.expect(M_FILE, "%s %d" % (GOT_TEXT, len(DATA)))
    f = c.peer.frame()
    check(f is not None and not f.is_cmd and f.body == b"", "expected one empty data frame, got %r" % f)
    c.send(M_GOT, GOT_TEXT)


def answer_by_got(c):
    c.send(M_GOT, GOT_TEXT)


def dropped_after_got_next_session_sends_only_the_record(root, answer):
    a, _ = pair(root)
    make_file(a.file("doc.txt"), DATA, FILE_TIME)
    flo(a.outbound(B_HEX + ".flo"), ["^" + a.file("doc.txt")])
    send_and_drop_after_got(a)

    c = ScriptedCaller(MAVEX, a, options="NR ND").login()
    c.expect(M_FILE, "%s -1" % GOT_TEXT)
    answer(c)
    rest = frames_until(c, M_EOB)
    check(all(f.is_cmd for f in rest), "frames after the answer %r" % rest)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    data_frames = [f for f in c.peer.seen if not f.is_cmd]
    check(all(f.body == b"" for f in data_frames), "data sent for a status record: %r" % data_frames)
    offers = [f.text for f in c.peer.seen if f.is_cmd and f.cmd == M_FILE]
    check(all(o.startswith(GOT_TEXT + " ") for o in offers), "offers %r" % offers)
    check(not os.path.exists(a.outbound(B_HEX + ".stc")), "record kept after a normal ND session")
    logged(log, "Clean link status for 2:5020/2.0")


def nd_sender_waits_for_each_got(root):
    a, _ = pair(root)
    one = make_file(a.file("one.txt"), b"first", FILE_TIME)
    make_file(a.file("two.txt"), b"second", FILE_TIME + 2)
    flo(a.outbound(B_HEX + ".flo"), ["^" + a.file("one.txt"), "^" + a.file("two.txt")])
    stc = a.outbound(B_HEX + ".stc")
    c = ScriptedCaller(MAVEX, a, options="NR ND").login()
    c.expect(M_FILE, "one.txt 5 %d -1" % FILE_TIME)
    c.send(M_GET, "one.txt 5 %d 0" % FILE_TIME)
    c.expect(M_FILE, "one.txt 5 %d 0" % FILE_TIME)
    check(c.receive_files(1)[0]["data"] == one, "first file damaged")
    # Nothing more while our M_GOT is outstanding, not even M_EOB.
    deadline = time.monotonic() + 0.7
    while True:
        try:
            f = c.peer.frame(timeout=max(0.01, deadline - time.monotonic()))
        except PeerError:  # the time-out: nothing came
            break
        check(f is not None and f.is_cmd and f.cmd == M_NUL, "sent before M_GOT: %r" % f)
    c.send(M_GOT, "one.txt 5 %d" % FILE_TIME)
    c.expect(M_FILE, "two.txt 6 %d -1" % (FILE_TIME + 2))
    check(read(stc) == b"one.txt 5 %d" % FILE_TIME, "status %r" % read(stc))
    c.send(M_GET, "two.txt 6 %d 0" % (FILE_TIME + 2))
    c.expect(M_FILE, "two.txt 6 %d 0" % (FILE_TIME + 2))
    c.receive_files(2)
    c.send(M_GOT, "two.txt 6 %d" % (FILE_TIME + 2))
    c.expect(M_EOB)
    check(read(stc) == b"two.txt 6 %d" % (FILE_TIME + 2), "status %r" % read(stc))
    rc, _ = c.end()
    check(rc == 0, "status %d" % rc)
    check(not os.path.exists(stc), "record kept after the last batch")


def receive_in_nd_mode(root, after_got):
    """We receive in our ND mode; after our M_GOT the sender does after_got."""
    a, _ = pair(root)
    c = ScriptedCaller(MAVEX, a, options="NR ND").login()
    inbound = os.path.join(a.inbound, "doc.txt")
    c.offer("doc.txt", len(DATA), FILE_TIME)
    c.data(DATA)
    check(frames_until(c, M_GOT)[-1].text == GOT_TEXT, "confirmation %r" % c.peer.seen[-1])
    check(not os.path.exists(inbound), "renamed before the sender saw our M_GOT")
    if after_got == "eob":
        c.send(M_EOB)
        wait_for(lambda: os.path.exists(inbound), what="the file in the inbound after M_EOB")
    elif after_got == "next file":
        c.send_file("two.txt", b"two")
        wait_for(lambda: os.path.exists(inbound), what="the file in the inbound after the next M_FILE")
        check(not os.path.exists(os.path.join(a.inbound, "two.txt")), "second file renamed too early")
    if after_got == "drop":
        _, log = c.close()
        check(not os.path.exists(inbound), "renamed although the sender never saw our M_GOT")
        check(a.partials(), "the complete partial was lost")
        # The sender's next session: the file, confirmed, is given its name
        # as it begins; its status record, offered with -1, finds it there.
        c = ScriptedCaller(MAVEX, a, options="NR ND").login()
        c.offer("doc.txt", len(DATA), FILE_TIME, -1)
        check(frames_until(c, M_GOT)[-1].text == GOT_TEXT, "confirmation %r" % c.peer.seen[-1])
        check(not a.partials(), "a partial is left: %r" % a.partials())
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check(read(inbound) == DATA, "inbound file %r" % read(inbound))
    logged(log, "File doc.txt complete received, waiting for renaming")


# (caller's option words, our node's options, words expected in our reply and
#  not expected, log lines expected and not expected)
ANSWERER_CASES = (
    ("ND", "", {"ND"}, {"NDA"}, ["we are in ND mode", "remote is in ND mode"], []),
    ("NDA ND", "", {"NDA"}, {"ND"}, ["we are in ND mode"], ["remote is in ND mode"]),
    ("NDA", "-nd", {"ND", "NDA"}, set(), ["remote is in ND mode"], ["we are in ND mode"]),
    ("NDA ND", "-nd", {"ND"}, {"NDA"}, ["we are in ND mode", "remote is in ND mode"], []),
    ("", "-nd", set(), {"ND", "NDA"}, [], ["we are in ND mode", "remote is in ND mode"]),
    ("NDA", "", set(), {"ND", "NDA"}, [], ["we are in ND mode", "remote is in ND mode"]),
)


def answering_side_nd_negotiation(root):
    for words, node_opts, has, lacks, lines, absent in ANSWERER_CASES:
        where = "caller %r, node %r" % (words, node_opts)
        a, _ = pair(os.path.join(root, "%s-%s" % (words.replace(" ", "_") or "none", node_opts or "plain")),
                    a_node_opts=node_opts)
        c = ScriptedCaller(MAVEX, a, options=words).login()
        reply = set(c.remote_options.split()[1:])
        check(has <= reply and not (lacks & reply), "%s: reply %r" % (where, c.remote_options))
        check(c.remote_options.split()[1] == "EXTCMD", "%s: reply %r" % (where, c.remote_options))
        c.expect(M_EOB)
        rc, log = c.end()
        check(rc == 0, "%s: status %d" % (where, rc))
        for line in lines:
            check(line in log, "%s: log lacks %r" % (where, line))
        for line in absent:
            check(line not in log, "%s: log shows %r" % (where, line))


# (our node's options, the answerer's option line, ND lines expected, not expected)
CALLER_CASES = (
    ("-nd", "OPT EXTCMD NR ND", ["we are in ND mode", "remote is in ND mode"], []),
    ("-nd", "OPT EXTCMD NR", [], ["we are in ND mode", "remote is in ND mode"]),
    ("", "OPT EXTCMD NR ND", [], ["we are in ND mode", "remote is in ND mode"]),
    ("", "OPT EXTCMD NR ND NDA", ["we are in ND mode"], ["remote is in ND mode"]),
    ("-nd", "OPT EXTCMD NR NDA", ["remote is in ND mode"], ["we are in ND mode"]),
)


def calling_side_nd_negotiation(root):
    for node_opts, answer, lines, absent in CALLER_CASES:
        where = "node %r, answer %r" % (node_opts, answer)
        _, b = pair(os.path.join(root, "%s-%s" % (node_opts or "plain", answer.replace(" ", "_"))),
                    b_node_opts=node_opts)
        ours, theirs = socket_pair()
        caller = start_caller(MAVEX, b, theirs, A_ADDR)
        theirs.close()
        peer = Peer(ours.fileno(), timeout=15)
        try:
            peer.send_raw(b"".join(peer.greeting(sysname="Scripted Answerer")))
            peer.send(M_ADR, " " + A_ADDR)
            peer.until(M_PWD)
            check(peer.seen[-1].text == PASSWORD, "%s: password %r" % (where, peer.seen[-1]))
            opts = [f.text for f in peer.seen if f.is_cmd and f.cmd == M_NUL and f.text.startswith("OPT ")]
            check(opts, "%s: no option line" % where)
            words = opts[-1].split()
            check(words[:3] == ["OPT", "NDA", "EXTCMD"], "%s: option line %r" % (where, opts[-1]))
            check(("ND" in words) == (node_opts == "-nd"), "%s: option line %r" % (where, opts[-1]))
            peer.send(M_NUL, answer)
            peer.send(M_OK, "secure")
            peer.expect(M_EOB, "", skip_nul=True)
            peer.send(M_EOB)
            while True:
                f = peer.frame()
                if f is None:
                    break
                if f.is_cmd and f.cmd == M_EOB:
                    peer.send(M_EOB)
        finally:
            ours.close()
            rc, out = finish(caller, 30)
        check(rc == 0, "%s: caller status %d: %s" % (where, rc, out[-1500:]))
        log = b.log_text() + out
        for line in lines:
            check(line in log, "%s: log lacks %r" % (where, line))
        for line in absent:
            check(line not in log, "%s: log shows %r" % (where, line))


def two_mavex_in_nd_mode_both_ways(root):
    a, b = pair(root, a_node_opts="-nd", b_node_opts="-nd")
    to_b = make_file(a.file("to_b.txt"), content(5000, "to b"), FILE_TIME)
    to_a = make_file(b.file("to_a.txt"), content(7000, "to a"), FILE_TIME + 2)
    flo(a.outbound(B_HEX + ".flo"), ["^" + a.file("to_b.txt")])
    flo(b.outbound(A_HEX + ".flo"), ["^" + b.file("to_a.txt")])
    r = run_session(MAVEX, a, b)
    r.both_ok()
    check(read(os.path.join(b.inbound, "to_b.txt")) == to_b, "to_b.txt damaged or missing")
    check(read(os.path.join(a.inbound, "to_a.txt")) == to_a, "to_a.txt damaged or missing")
    for site, log, hex_name in ((a, r.log_a, B_HEX), (b, r.log_b, A_HEX)):
        logged(log, "we are in ND mode")
        logged(log, "remote is in ND mode")
        logged(log, "complete received, waiting for renaming")
        check(not os.path.exists(site.outbound(hex_name + ".stc")), "%s kept a link status record" % site.dir)
    check(not os.path.exists(a.file("to_b.txt")) and not os.path.exists(b.file("to_a.txt")), "sent files kept")


def main():
    run_cases(((dropped_after_got_next_session_sends_only_the_record, answer_by_get),
               (dropped_after_got_next_session_sends_only_the_record, answer_by_got),
               nd_sender_waits_for_each_got,
               (receive_in_nd_mode, "eob"),
               (receive_in_nd_mode, "next file"),
               (receive_in_nd_mode, "drop"),
               answering_side_nd_negotiation,
               calling_side_nd_negotiation,
               two_mavex_in_nd_mode_both_ways))


if __name__ == "__main__":
    main()
