"""Flow lists and ND link-status records between mavex and a scripted peer.

1. A ".stc" record left by an ND session does not change a later session
   without ND, in either role: the scripted peer (caller or answerer) gets
   the file itself, announced at offset 0 with all its data, and never an
   offer at the record's size.
2. In ND mode the record is still offered (with -1, answered at its size).
3. A flow list whose lines cannot be sent (a line longer than any path, a
   symlink loop, a missing file) is marked through and deleted at the end
   of the session, so the node is not called again for it.

Usage: python3 flow_link_status_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_ADDR, A_HEX, B_HEX, FILE_TIME, M_ADR, M_EOB, M_FILE, M_GET, M_GOT, M_NUL, M_OK, M_PWD,  # noqa: E402
                       PASSWORD, Peer, ScriptedCaller, check, finish, flo, flo_lines, logged, make_file, pair,
                       read, run_cases, socket_pair, start_caller)

MAVEX = sys.argv[1]


def stale_status(site, hex_name, name, data):
    """The record an ND session leaves after the remote confirmed name."""
    with open(site.outbound(hex_name + ".stc"), "w") as f:
        f.write("%s %d %d" % (name, len(data), FILE_TIME))


def answering_mavex_without_nd_sends_the_file_not_the_stale_record(root):
    a, _ = pair(root)
    data = make_file(a.file("doc.txt"), 10, FILE_TIME)
    stale_status(a, B_HEX, "doc.txt", data)
    flo(a.outbound(B_HEX + ".flo"), ["^" + a.file("doc.txt")])
    c = ScriptedCaller(MAVEX, a).login()
    f = c.frame()
    check(f.cmd == M_FILE and f.text == "doc.txt 10 %d 0" % FILE_TIME, "first offer %r" % f)
    got = c.receive_files(1)
    check(got[0]["data"] == data, "data differs")
    c.send(M_GOT, "doc.txt 10 %d" % FILE_TIME)
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check(all(g["offset"] == 0 for g in c.incoming), "offers %r" % c.incoming)
    logged(log, "not in ND mode: link status 'doc.txt' of 2:5020/2.0 not offered")
    check(not os.path.exists(a.file("doc.txt")), "^ file kept after M_GOT")
    check(not os.path.exists(a.outbound(B_HEX + ".flo")), "flow list kept")


def calling_mavex_without_nd_sends_the_file_not_the_stale_record(root):
    _, b = pair(root)
    data = make_file(b.file("doc.txt"), 10, FILE_TIME)
    stale_status(b, A_HEX, "doc.txt", data)
    flo(b.outbound(A_HEX + ".flo"), ["^" + b.file("doc.txt")])
    ours, theirs = socket_pair()
    caller = start_caller(MAVEX, b, theirs, A_ADDR)
    theirs.close()
    peer = Peer(ours.fileno(), timeout=15)
    try:
        # A plain answerer: no challenge, no options.
        peer.send_raw(b"".join(peer.greeting(sysname="Scripted Answerer")))
        peer.send(M_ADR, " " + A_ADDR)
        peer.expect(M_ADR, " 2:5020/2@fidonet", skip_nul=True)
        peer.expect(M_PWD, PASSWORD, skip_nul=True)
        peer.send(M_OK, "secure")
        offers, payload = [], b""
        while len(payload) < len(data):
            f = peer.frame()
            check(f is not None, "caller closed; seen %r" % peer.seen[-10:])
            if not f.is_cmd:
                payload += f.body
            elif f.cmd == M_FILE:
                offers.append(f.text)
            else:
                check(f.cmd == M_NUL, "unexpected %r" % f)
        check(offers == ["doc.txt 10 %d 0" % FILE_TIME], "offers %r" % offers)
        check(payload == data, "data differs")
        peer.send(M_GOT, "doc.txt 10 %d" % FILE_TIME)
        peer.expect(M_EOB, "", skip_nul=True)
        peer.send(M_EOB)
        while True:
            f = peer.frame()
            if f is None:
                break
            check(f.is_cmd and f.cmd in (M_EOB, M_NUL), "unexpected %r after the batch" % f)
            if f.cmd == M_EOB:
                peer.send(M_EOB)
    finally:
        ours.close()
        rc, out = finish(caller, 30)
    check(rc == 0, "caller status %d: %s" % (rc, out[-1500:]))
    log = b.log_text() + out
    logged(log, "not in ND mode: link status 'doc.txt' of 2:5020/1.0 not offered")
    check(not os.path.exists(b.file("doc.txt")), "^ file kept after M_GOT")


def nd_session_still_offers_the_record_at_its_size(root):
    a, _ = pair(root)
    data = make_file(a.file("doc.txt"), 10, FILE_TIME)
    stale_status(a, B_HEX, "doc.txt", data)
    c = ScriptedCaller(MAVEX, a, options="NR ND").login()
    check("ND" in c.remote_options.split(), "options %r" % c.remote_options)
    c.expect(M_FILE, "doc.txt 10 %d -1" % FILE_TIME)
    c.send(M_GET, "doc.txt 10 %d 10" % FILE_TIME)
    c.expect(M_FILE, "doc.txt 10 %d 10" % FILE_TIME)
    f = c.peer.frame()
    check(f is not None and not f.is_cmd and f.body == b"", "expected the one empty data frame, got %r" % f)
    c.send(M_GOT, "doc.txt 10 %d" % FILE_TIME)
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check(not os.path.exists(a.outbound(B_HEX + ".stc")), "record kept after the ND session")


def flow_list_of_lines_that_can_never_be_sent_ends_with_the_session(root):
    a, _ = pair(root)
    data = make_file(a.file("good.bin"), 300, FILE_TIME)
    looped = a.file("looped.bin")
    os.symlink(looped, looped)
    too_long = a.file("q" * 300)
    lines = [too_long, "^" + looped, a.file("missing.bin"), "^" + a.file("good.bin")]
    flow = a.outbound(B_HEX + ".flo")
    flo(flow, lines)
    c = ScriptedCaller(MAVEX, a).login()
    got = c.receive_files(1)
    check([g["name"] for g in got] == ["good.bin"] and got[0]["data"] == data, "got %r" % got)
    check(flo_lines(flow) == ["~" + line[1:] for line in lines[:3]] + lines[3:], "list %r" % flo_lines(flow))
    c.send(M_GOT, "good.bin 300 %d" % FILE_TIME)
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    logged(log, "start_file_transfer: %s...: File name too long" % too_long[:40])
    logged(log, "start_file_transfer: %s: Too many levels of symbolic links" % looped)
    check(not os.path.exists(flow), "flow list kept: %r" % (os.path.exists(flow) and read(flow)))
    check(os.path.islink(looped), "the looped link is not ours to remove")


def main():
    run_cases((answering_mavex_without_nd_sends_the_file_not_the_stale_record,
               calling_mavex_without_nd_sends_the_file_not_the_stale_record,
               nd_session_still_offers_the_record_at_its_size,
               flow_list_of_lines_that_can_never_be_sent_ends_with_the_session))


if __name__ == "__main__":
    main()
