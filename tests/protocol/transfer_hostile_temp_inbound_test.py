"""What a local user puts in the temp-inbound never takes a received file's place.

A scripted caller sends files to `mavex -i` while the test, as a user who
can write the temp-inbound, meddles with the partial file:

1. in the middle of a transfer the data file is renamed away and a file of
   the same size is put at its name: the caller gets no M_GOT, the inbound
   stays empty, the data received is untouched under its new name and the
   other file is left where it was;
2. a shorter file of mavex's own user put at the data file's name in the
   middle of a transfer is not resumed later either: the next session gets
   the whole file from its start, so that what is delivered holds the
   caller's bytes only, and a third finds it had; the file put there is left
   as it is;
3. a FIFO is put at the data file's name of a partial left by a cut
   session: the next offer of that file is answered at once (the session
   neither waits for a reader nor hangs), and a later session receives the
   file whole.

Usage: python3 transfer_hostile_temp_inbound_test.py <path-to-mavex>
"""

import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (FILE_TIME, M_EOB, M_ERR, M_GET, M_GOT, M_SKIP, ScriptedCaller, check, content,  # noqa: E402
                       logged, pair, read, run_cases, wait_for)
from binkp_peer import PeerError  # noqa: E402

MAVEX = sys.argv[1]
SIZE = 20000
HALF = 10000


def data_file(site):
    """The one partial data file in the temp-inbound, or None."""
    found = glob.glob(os.path.join(site.temp_inbound, "*.dt"))
    return found[0] if len(found) == 1 else None


def half_received(site):
    dt = data_file(site)
    return dt is not None and os.path.getsize(dt) == HALF


def a_file_swapped_in_mid_transfer_is_neither_delivered_nor_confirmed(root):
    a, _ = pair(root)
    payload = content(SIZE, "swapped")
    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        c.offer("swap.bin", SIZE, FILE_TIME)
        c.data(payload[:HALF])
        wait_for(lambda: half_received(a), what="half of the file in the partial")
        dt = data_file(a)
        os.rename(dt, dt + ".away")
        imposter = content(SIZE, "imposter")
        with open(dt, "wb") as f:
            f.write(imposter)
        c.data(payload[HALF:])
        answer = c.frame()
        check(answer.cmd != M_GOT, "the swapped file was confirmed: %r" % answer)
        check(answer.cmd == M_ERR, "expected M_ERR, got %r" % answer)
    finally:
        rc, log = c.close()
    logged(log, "%s: partial file of swap.bin was replaced or moved, left as it is and not taken" % dt)
    check(os.listdir(a.inbound) == [], "the inbound holds %s" % os.listdir(a.inbound))
    check(read(dt + ".away") == payload, "the received data changed")
    check(read(dt) == imposter, "the file put at the partial's name changed")


def sent_as_a_sender_does(c, name, payload):
    """Offers the file at 0 and sends it, from where mavex asks if it asks (M_GET).

    (offset sent from, mavex's answer); the offset is None when mavex
    answered the offer itself (a file it has already).
    """
    c.offer(name, len(payload), FILE_TIME)
    offset = 0
    try:
        asked = c.frame(timeout=2.0)    # mavex asks for a resume at once, or waits for the data
    except PeerError:
        asked = None
    if asked is not None and asked.cmd in (M_GOT, M_SKIP):
        return None, asked    # had already: no data wanted
    if asked is not None:
        check(asked.cmd == M_GET, "answer %r before the data" % asked)
        offset = int(asked.text.split(" ")[3])
        c.offer(name, len(payload), FILE_TIME, offset)
    c.data(payload[offset:])
    answer = c.frame()
    while answer.cmd == M_EOB:
        answer = c.frame()
    return offset, answer


def a_shorter_file_put_at_a_partials_name_is_never_resumed(root):
    a, _ = pair(root)
    payload = content(SIZE, "peer")
    planted = content(5000, "planted")
    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        c.offer("short.bin", SIZE, FILE_TIME)
        c.data(payload[:HALF])
        wait_for(lambda: half_received(a), what="half of the file in the partial")
        dt = data_file(a)
        with open(dt + ".new", "wb") as f:
            f.write(planted)
        os.rename(dt + ".new", dt)
        c.data(payload[HALF:])
        answer = c.frame()
        check(answer.cmd == M_ERR, "expected M_ERR, got %r" % answer)
    finally:
        rc, log = c.close()
    logged(log, "%s: partial file of short.bin was replaced or moved, left as it is and not taken" % dt)

    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        offset, answer = sent_as_a_sender_does(c, "short.bin", payload)
        check(offset == 0, "resumed at %d from the file put at the partial's name" % offset)
        check(answer.cmd == M_GOT, "expected M_GOT, got %r" % answer)
        rc, log = c.end()
    except Exception:
        c.kill()
        raise
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-2000:]))
    final = os.path.join(a.inbound, "short.bin")
    check(read(final) == payload, "what was delivered is not the caller's bytes alone")

    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        offset, answer = sent_as_a_sender_does(c, "short.bin", payload)
        check(answer.cmd in (M_GOT, M_SKIP), "expected it had, got %r" % answer)
        rc, log = c.end()
    except Exception:
        c.kill()
        raise
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-2000:]))
    check(os.listdir(a.inbound) == ["short.bin"], "the inbound holds %s" % os.listdir(a.inbound))
    check(read(final) == payload, "short.bin changed in the third session")
    check(read(dt) == planted, "the file put at the partial's name changed")
    check(a.partials() == [os.path.basename(dt)], "partials left: %s" % a.partials())


def a_fifo_at_a_partials_data_file_is_dropped_without_waiting(root):
    a, _ = pair(root)
    payload = content(SIZE, "fifo")
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    c.offer("fifo.bin", SIZE, FILE_TIME)
    c.data(payload[:HALF])
    wait_for(lambda: half_received(a), what="half of the file in the partial")
    c.close()   # the connection is cut: the partial stays for a resume
    dt = data_file(a)
    os.unlink(dt)
    os.mkfifo(dt)

    c = ScriptedCaller(MAVEX, a, timeout=20.0).login()
    try:
        c.expect(M_EOB)
        c.offer("fifo.bin", SIZE, FILE_TIME)
        answer = c.frame()    # bounded: the peer's timeout
        check(answer.cmd == M_SKIP, "expected M_SKIP, got %r" % answer)
        rc, log = c.end()
    except Exception:
        c.kill()
        raise
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-2000:]))
    logged(log, "%s: partial file is not a regular file, dropped" % dt)
    check(not os.path.lexists(dt), "the FIFO is still there")

    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    answer = c.send_file("fifo.bin", payload, FILE_TIME)
    check(answer.cmd == M_GOT, "expected M_GOT, got %r" % answer)
    rc, log = c.end()
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-2000:]))
    check(read(os.path.join(a.inbound, "fifo.bin")) == payload, "fifo.bin not received whole")
    check(a.partials() == [], "partials left: %s" % a.partials())


def main():
    run_cases((a_file_swapped_in_mid_transfer_is_neither_delivered_nor_confirmed,
               a_shorter_file_put_at_a_partials_name_is_never_resumed,
               a_fifo_at_a_partials_data_file_is_dropped_without_waiting))


if __name__ == "__main__":
    main()
