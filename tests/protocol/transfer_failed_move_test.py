"""A received file whose final move fails is kept whole, never lost.

A scripted caller sends files to `mavex -i`; the move to the inbound is
made to fail by putting a regular file where the inbound directory was.

1. In ND mode (the caller asks `OPT NR ND`) the file is confirmed before
   its move, which comes at the caller's M_EOB. When that move fails, the
   session is not "OK" and the data stays in its partial pair. The next
   session, while the inbound is still broken, ends "OK" and tries the move
   again: it fails, the pair stays and the log says where its data is. The
   session after, with the inbound back, gives the file its name.
2. Without ND, a packet whose move fails gets no M_GOT; its data stays in
   its pair (the move's log line says so), nothing is logged as cut off
   and the pair is not dropped as a partial packet. Its sender still has
   it: a next session that offers nothing delivers nothing, and its
   clean-up removes the pair.
3. A file of another user put at a packet's data file name mid-transfer
   (the data renamed away) is neither confirmed, nor deleted, nor
   delivered, in that session or a later one; the data received stays
   under the name it was moved to.

Usage: python3 transfer_failed_move_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (B_ADDR, FILE_TIME, M_EOB, M_ERR, M_GOT, check, content, data_file,  # noqa: E402
                       first_part_sent, logged, not_logged, pair, read, run_cases, ScriptedCaller)
from received_record_env import (break_inbound, caller, command_until, mend_inbound,  # noqa: E402
                                 session_result)

MAVEX = sys.argv[1]
SIZE = 20000
HALF = 10000
OTHER_UID = 4321   # not ours: mavex runs as the test, root


def empty_session(site, options="", broken=False):
    """A session that offers nothing; its status and log (of this session alone).

    broken: the inbound is broken while it runs, from before its login (mavex
    starts only with one).
    """
    before = len(site.log_text())
    c = caller(MAVEX, site, options=options, broken=broken)
    try:
        rc, log = c.end()
    finally:
        if broken:
            mend_inbound(site)
    return rc, log[before:]


def a_file_confirmed_in_nd_mode_whose_move_fails_is_kept_until_a_later_session_names_it(root):
    a, _ = pair(root)
    payload = content(SIZE, "nd")
    c = ScriptedCaller(MAVEX, a, options="NR ND").login()
    c.offer("nd.bin", SIZE, FILE_TIME)
    c.data(payload)
    got = command_until(c, M_GOT)
    check(got.text == "nd.bin %d %d" % (SIZE, FILE_TIME), "confirmation %r" % got)
    dt = data_file(a)
    check(dt is not None and read(dt) == payload, "the complete file is not in its pair")
    break_inbound(a)
    try:
        rc, log = c.end()    # the move comes at our M_EOB, after the M_GOT
    finally:
        mend_inbound(a)
    print("ND, failing session: %s" % session_result(log))
    logged(log, "cannot rename nd.bin to it's realname: Not a directory! (data stored in %s)" % dt)
    check(session_result(log) == "failed", "a session that lost its file ended OK")
    not_logged(log, "receiving of nd.bin interrupted")
    check(read(dt) == payload, "the confirmed file left its pair")

    rc, log = empty_session(a, "NR ND", broken=True)   # the inbound still cannot take it
    print("ND, next session (inbound still broken): %s, pair %s" % (session_result(log), a.partials()))
    check(session_result(log) == "OK", "the next session failed: %r" % log[-1500:])
    logged(log, "cannot rename nd.bin to it's realname: Not a directory! (data stored in %s)" % dt)
    check(read(dt) == payload, "the confirmed file was removed by the clean-up")

    rc, log = empty_session(a, "NR ND")
    final = os.path.join(a.inbound, "nd.bin")
    print("ND, session after (inbound back): %s, inbound %s" % (session_result(log), os.listdir(a.inbound)))
    check(session_result(log) == "OK", "the last session failed: %r" % log[-1500:])
    check(os.path.exists(final) and read(final) == payload, "the confirmed file is not in the inbound")
    check(int(os.stat(final).st_mtime) == FILE_TIME, "time of the file %d" % os.stat(final).st_mtime)
    check(a.partials() == [], "partials left: %s" % a.partials())
    logged(log, "rcvd: nd.bin (%d, received earlier from %s)" % (SIZE, B_ADDR))
    not_logged(log, "resumed from offset")


def a_packet_whose_move_fails_stays_whole_in_its_pair_until_its_sender_offers_it_again(root):
    a, _ = pair(root)
    payload = content(SIZE, "packet")
    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        break_inbound(a)
        answer = c.send_file("0000abcd.pkt", payload)
        check(answer.cmd == M_ERR, "expected M_ERR, got %r" % answer)
    finally:
        rc, log = c.close()
        mend_inbound(a)
    dt = data_file(a)
    print("packet, failed move: log %r" % [line for line in log.splitlines() if "0000abcd.pkt" in line])
    print("packet, failed move: temp-inbound %s" % a.partials())
    check(dt is not None and read(dt) == payload, "the packet's data is gone: %s" % a.partials())
    logged(log, "cannot rename 0000abcd.pkt to it's realname: Not a directory! (data stored in %s)" % dt)
    not_logged(log, "receiving of 0000abcd.pkt interrupted")
    not_logged(log, "0000abcd.pkt: partial .pkt")

    # Never confirmed: its sender still has it. A session that offers
    # nothing delivers nothing, and its clean-up takes the partial away.
    rc, log = empty_session(a)
    check(session_result(log) == "OK", "the next session failed: %r" % log[-1500:])
    check(os.listdir(a.inbound) == [], "delivered without its sender's offer: %s" % os.listdir(a.inbound))
    logged(log, "partial file 0000abcd.pkt removed")
    check(a.partials() == [], "partials left: %s" % a.partials())


def another_users_file_at_a_packets_data_name_is_neither_deleted_nor_delivered(root):
    a, _ = pair(root)
    payload = content(SIZE, "swapped packet")
    imposter = content(SIZE, "imposter")
    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        dt = first_part_sent(c, a, "0000abcd.pkt", payload, HALF)
        os.rename(dt, dt + ".away")
        with open(dt, "wb") as f:
            f.write(imposter)
        if os.geteuid() == 0:
            os.chown(dt, OTHER_UID, OTHER_UID)
        c.data(payload[HALF:])
        answer = c.frame()
        check(answer.cmd == M_ERR, "expected M_ERR, got %r" % answer)
    finally:
        rc, log = c.close()
    print("swapped packet: log %r" % [line for line in log.splitlines() if "0000abcd.pkt" in line])
    print("swapped packet: temp-inbound %s" % sorted(os.listdir(a.temp_inbound)))
    logged(log, "%s: partial file of 0000abcd.pkt was replaced or moved, left as it is and not taken" % dt)
    not_logged(log, "receiving of 0000abcd.pkt interrupted")
    check(os.path.exists(dt) and read(dt) == imposter, "the other user's file was deleted or changed")
    check(read(dt + ".away") == payload, "the received data changed")
    if os.geteuid() != 0:
        return   # a file of ours at the name: only root can give it another owner

    rc, log = empty_session(a)
    check(session_result(log) == "OK", "the next session failed: %r" % log[-1500:])
    check(os.listdir(a.inbound) == [], "the inbound holds %s" % os.listdir(a.inbound))
    check(os.path.exists(dt) and read(dt) == imposter, "the other user's file was removed by the clean-up")
    check(read(dt + ".away") == payload, "the received data changed")


def main():
    run_cases((a_file_confirmed_in_nd_mode_whose_move_fails_is_kept_until_a_later_session_names_it,
               a_packet_whose_move_fails_stays_whole_in_its_pair_until_its_sender_offers_it_again,
               another_users_file_at_a_packets_data_name_is_neither_deleted_nor_delivered))


if __name__ == "__main__":
    main()
