"""`mavex -i` receiving from a scripted sender: skip rules, "already have",
free space, overwrite, name case, the three renaming styles and NR mode.

The scripted peer logs in as 2:5020/2 (CRAM-MD5, so the session is secure
and files go to the secure inbound), offers files frame by frame and checks
every answer's text; afterwards the inbound is compared file by file.

Usage: python3 transfer_receive_rules_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (B_HEX, FILE_TIME, M_EOB, M_FILE, M_GET, M_GOT, M_SKIP, ScriptedCaller, check, content,  # noqa: E402
                       data_frame, flo, logged, make_file, mtime, not_logged, pair, read, run_cases, tree)

MAVEX = sys.argv[1]
T = FILE_TIME


def answerer(root, extra="", node_opts=""):
    a, _ = pair(root, a_extra=extra, a_node_opts=node_opts)
    return a


def login(a, **kw):
    c = ScriptedCaller(MAVEX, a, **kw).login()
    c.expect(M_EOB)     # nothing is queued for the caller
    return c


def receive(c, name, payload, time_=T, stored=None):
    """Sends a whole file; it must be confirmed (and stored under `stored` when given)."""
    answer = c.send_file(name, payload, time_)
    check(answer.cmd == M_GOT and answer.text == "%s %d %d" % (name, len(payload), time_),
          "%s: answer %r" % (name, answer))
    if stored is not None:
        path = os.path.join(c.site.inbound, stored)
        check(os.path.exists(path), "%s not stored as %s (inbound: %s)" % (name, stored, sorted(os.listdir(
            c.site.inbound))))
        check(read(path) == payload, "%s: stored bytes differ" % stored)
        check(mtime(path) == time_, "%s: time %d, announced %d" % (stored, mtime(path), time_))


def refused(c, name, size, answer_cmd, time_=T):
    """An offer answered at once (no data sent) with M_GOT or M_SKIP."""
    c.offer(name, size, time_)
    f = c.frame()
    check(f.cmd == answer_cmd and f.text == "%s %d %d" % (name, size, time_), "%s: answer %r" % (name, f))


def finish_ok(c):
    rc, log = c.end()
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-1500:]))
    logged(log, "done (from 2:5020/2@fidonet, OK")
    return log


def skip_rules_answer_destructive_with_got_and_others_with_skip_in_rule_order(root):
    a = answerer(root, "skip - keep*.dst\nskip !0 *.dst\nskip 1 *.big\n"
                       "skip secure !0 *.sec\nskip unsecure 0 *.uns\n")
    c = login(a)
    refused(c, "drop.dst", 100, M_GOT)
    receive(c, "keep1.dst", content(100, 1), stored="keep1.dst")
    refused(c, "large.big", 2000, M_SKIP)
    receive(c, "small.big", content(1000, 2), stored="small.big")
    refused(c, "only.sec", 10, M_GOT)
    receive(c, "only.uns", content(10, 3), stored="only.uns")
    log = finish_ok(c)
    logged(log, "skipping drop.dst (destructive, 100 byte(s), mask *.dst)")
    logged(log, "skipping large.big (non-destructive, 2000 byte(s), mask *.big)")
    logged(log, "skipping only.sec (destructive, 10 byte(s), mask *.sec)")
    check(sorted(os.listdir(a.inbound)) == ["keep1.dst", "only.uns", "small.big"],
          "inbound: %s" % sorted(os.listdir(a.inbound)))


def file_already_in_the_inbound_is_confirmed_without_data_and_a_newer_one_is_kept_beside(root):
    a = answerer(root)
    old = make_file(os.path.join(a.inbound, "have.txt"), content(500, "have"), T)
    c = login(a)
    refused(c, "have.txt", 500, M_GOT, T)
    refused(c, "have.txt", 500, M_GOT, T + 1)           # only the lowest bit differs
    newer = content(500, "newer")
    receive(c, "have.txt", newer, T + 2, stored="have.txt.1")
    log = finish_ok(c)
    logged(log, "already have have.txt (")
    check(read(os.path.join(a.inbound, "have.txt")) == old, "the file we had changed")


def empty_file_arrives_through_the_empty_data_frame(root):
    a = answerer(root)
    c = login(a)
    c.offer("empty.txt", 0, T)
    c.peer.send_raw(data_frame(b""))
    f = c.frame()
    check(f.cmd == M_GOT and f.text == "empty.txt 0 %d" % T, "answer %r" % f)
    finish_ok(c)
    path = os.path.join(a.inbound, "empty.txt")
    check(os.path.getsize(path) == 0 and mtime(path) == T, "empty file not stored with its time")


def no_free_space_skips_the_file_and_every_later_offer_non_destructively(root):
    a = answerer(root, "minfree 2000000000\n")
    c = login(a)
    refused(c, "first.bin", 1000, M_SKIP)
    refused(c, "second.bin", 10, M_SKIP)
    log = finish_ok(c)
    logged(log, "no enough free space in ")
    logged(log, "skipping first.bin (non-destructive)")
    logged(log, "skipping second.bin (non-destructive)")
    check(os.listdir(a.inbound) == [], "inbound: %s" % os.listdir(a.inbound))
    check([n for n in a.partials() if n.endswith(".dt") and os.path.getsize(os.path.join(a.temp_inbound, n))] == [],
          "data written despite the free-space check")


def non_secure_free_space_minimum_does_not_bind_a_secure_session(root):
    a = answerer(root, "minfree-nonsecure 2000000000\n")
    c = login(a)
    receive(c, "fits.bin", content(1000, 4), stored="fits.bin")
    finish_ok(c)


def overwrite_masks_replace_plain_files_but_never_packets(root):
    a = answerer(root, "overwrite *.txt *.pkt\n")
    make_file(os.path.join(a.inbound, "ow.txt"), b"old contents", T - 100)
    old_pkt = make_file(os.path.join(a.inbound, "0000abcd.pkt"), content(200, "oldpkt"), T - 100)
    c = login(a)
    new = content(3000, "new")
    receive(c, "ow.txt", new, T)        # an overwriting move keeps the time of writing
    pkt = content(300, "pkt")
    receive(c, "0000abcd.pkt", pkt, T, stored="0000abc0.pkt")
    log = finish_ok(c)
    logged(log, "ow.txt -> %s (overwrited)" % os.path.join(a.inbound, "ow.txt"))
    check(read(os.path.join(a.inbound, "ow.txt")) == new, "ow.txt not replaced")
    check(read(os.path.join(a.inbound, "0000abcd.pkt")) == old_pkt, "a packet was overwritten")
    check(sorted(os.listdir(a.inbound)) == ["0000abc0.pkt", "0000abcd.pkt", "ow.txt"],
          "inbound: %s" % sorted(os.listdir(a.inbound)))


RENAME_CASES = [
    # (rename-style line, existing names, offered name, names the two offers must get)
    ("", ["report.txt"], "report.txt", ["report.txt.1", "report.txt.2"]),
    ("rename-style extenstion\n", ["report.txt"], "report.txt", ["report.tx0", "report.tx1"]),
    ("rename-style extenstion\n", ["report.txt", "report.tx0"], "report.txt", ["report.tx1", "report.tx2"]),
    ("", ["0000abcd.pkt"], "0000abcd.pkt", ["0000abc0.pkt", "0000abc1.pkt"]),
    ("rename-style extenstion\n", ["00ff00ff.su0"], "00ff00ff.su0", ["00ff00f0.su0", "00ff00f1.su0"]),
    ("", ["0000abcd.pkt", "0000abc0.pkt", "0000abc1.pkt", "0000abc2.pkt", "0000abc3.pkt", "0000abc4.pkt",
          "0000abc5.pkt", "0000abc6.pkt", "0000abc7.pkt", "0000abc8.pkt", "0000abc9.pkt", "0000abca.pkt",
          "0000abcb.pkt", "0000abcc.pkt", "0000abce.pkt"], "0000abcd.pkt", ["0000abcf.pkt", "0000ab00.pkt"]),
    ("", ["00000001.req"], "00000001.req", ["00000000.req", "00000002.req"]),
    # A one-letter extension counted through '0'..'z' runs into the dot: postfix names follow.
    ("rename-style extenstion\n", ["a.%s" % ch for ch in "0123456789abcdefghijklmnopqrstuvwxyz"], "a.b",
     ["a.b.1", "a.b.2"]),
]


def taken_names_are_counted_up_in_each_renaming_style(root):
    for i, (style, existing, offered, expected) in enumerate(RENAME_CASES):
        a = answerer(os.path.join(root, str(i)), style)
        kept = {n: make_file(os.path.join(a.inbound, n), content(50, n), T - 10) for n in existing}
        c = login(a)
        for j, name in enumerate(expected):
            receive(c, offered, content(60 + j, "%d-%d" % (i, j)), T + 2 * j, stored=name)
        finish_ok(c)
        for n, data in kept.items():
            check(read(os.path.join(a.inbound, n)) == data, "case %d: %s was replaced" % (i, n))
        check(len(os.listdir(a.inbound)) == len(existing) + len(expected),
              "case %d: inbound %s" % (i, sorted(os.listdir(a.inbound))))


CASE_CASES = [
    ("save", "MiXeD.TXT", "MiXeD.TXT"),
    ("upper", "readme.txt", "README.TXT"),
    ("lower", "MiXeD.TXT", "mixed.txt"),
    ("mixed", "hello_wORLD-x.txt", "Hello_World-X.Txt"),
]


def inboundcase_names_the_stored_file_and_the_already_have_test_follows_it(root):
    for rule, offered, stored in CASE_CASES:
        a = answerer(os.path.join(root, rule), "inboundcase %s\n" % rule)
        c = login(a)
        data = content(1234, rule)
        receive(c, offered, data, T, stored=stored)
        # The same file offered again is recognised under its stored name.
        refused(c, offered, len(data), M_GOT, T)
        log = finish_ok(c)
        check(os.listdir(a.inbound) == [stored], "%s: inbound %s" % (rule, os.listdir(a.inbound)))
        logged(log, "already have %s (" % offered)


def nr_offer_is_answered_with_m_get_and_an_nr_peer_gets_offers_at_minus_one(root):
    a = answerer(root, node_opts="-nr")     # A offers NR to B, so "OPT NR" holds both ways
    out = make_file(a.file("tonr.bin"), content(50000, "tonr"), T + 4)
    flo(a.outbound(B_HEX + ".flo"), ["^" + a.file("tonr.bin")])
    c = ScriptedCaller(MAVEX, a, options="NR").login()
    check(" NR" in c.remote_options, "answerer did not reply NR: %r" % c.remote_options)
    c.expect(M_FILE, "tonr.bin 50000 %d -1" % (T + 4))
    c.send(M_GET, "tonr.bin 50000 %d 1000" % (T + 4))
    c.expect(M_FILE, "tonr.bin 50000 %d 1000" % (T + 4))
    got = c.receive_files(1)[-1]
    check(got["data"] == out[1000:], "data after the re-request differs")
    check(os.path.exists(a.file("tonr.bin")), "file deleted before M_GOT")
    c.send(M_GOT, "tonr.bin 50000 %d" % (T + 4))
    c.expect(M_EOB)
    check(not os.path.exists(a.file("tonr.bin")), "^ file kept after M_GOT")

    data = content(7000, "fromnr")
    c.offer("fromnr.bin", len(data), T, "-1")
    c.expect(M_GET, "fromnr.bin 7000 %d 0" % T)
    receive(c, "fromnr.bin", data, T, stored="fromnr.bin")
    log = finish_ok(c)
    logged(log, "Remote requests NR mode")
    logged(log, "remote is in NR mode")
    logged(log, "got offset request for fromnr.bin")
    not_logged(log, "unexpected M_GET")
    check(sorted(tree(a.inbound)) == ["fromnr.bin"], "inbound %s" % sorted(tree(a.inbound)))


def main():
    run_cases((skip_rules_answer_destructive_with_got_and_others_with_skip_in_rule_order,
               file_already_in_the_inbound_is_confirmed_without_data_and_a_newer_one_is_kept_beside,
               empty_file_arrives_through_the_empty_data_frame,
               no_free_space_skips_the_file_and_every_later_offer_non_destructively,
               non_secure_free_space_minimum_does_not_bind_a_secure_session,
               overwrite_masks_replace_plain_files_but_never_packets,
               taken_names_are_counted_up_in_each_renaming_style,
               inboundcase_names_the_stored_file_and_the_already_have_test_follows_it,
               nr_offer_is_answered_with_m_get_and_an_nr_peer_gets_offers_at_minus_one))


if __name__ == "__main__":
    main()
