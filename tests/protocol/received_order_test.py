"""An older received file is never moved over a newer one of the same name.

The answering mavex overwrites nodelist files (`overwrite *.ndl`). A
scripted caller in ND mode (`OPT NR ND`) sends net.ndl; mavex confirms it
before its move, and the move fails (the inbound is a regular file while it
happens), so the confirmed file waits in its partial pair. In the next
session, the inbound back, the caller sends a newer net.ndl (other size,
other content, a later time), in ND mode or plainly. At the end the
inbound's net.ndl holds the newer file: the older one may have been given
the name first and then been overwritten, but it never lands on the newer
one, and no pair is left in the temporary inbound to do so later.

Usage: python3 received_order_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import FILE_TIME, M_EOB, M_GOT, check, content, data_file, pair, read, run_cases  # noqa: E402
from received_record_env import (answer, break_inbound, caller, command_until, mend_inbound,  # noqa: E402
                                 session_result)

MAVEX = sys.argv[1]
OLD_SIZE = 20000
NEW_SIZE = 21000
NEW_TIME = FILE_TIME + 86400


def older_then_newer(root, new_options):
    a, _ = pair(root, a_extra="overwrite *.ndl\n")
    old = content(OLD_SIZE, "older nodelist")
    new = content(NEW_SIZE, "newer nodelist")
    final = os.path.join(a.inbound, "net.ndl")

    c = caller(MAVEX, a, options="NR ND")
    c.offer("net.ndl", OLD_SIZE, FILE_TIME)
    c.data(old)
    got = command_until(c, M_GOT)
    check(got.text == "net.ndl %d %d" % (OLD_SIZE, FILE_TIME), "confirmation %r" % got)
    dt = data_file(a)
    check(dt is not None and read(dt) == old, "the older file is not whole in its pair")
    break_inbound(a)
    try:
        rc, log = c.end()    # the move comes at our M_EOB, after the M_GOT
    finally:
        mend_inbound(a)
    check(not os.path.exists(final), "the older file was moved into a broken inbound")
    check(os.path.exists(dt) and read(dt) == old, "the confirmed older file left its pair")

    before = len(a.log_text())
    c = caller(MAVEX, a, options=new_options)
    c.offer("net.ndl", NEW_SIZE, NEW_TIME)
    c.data(new)
    got = answer(c)
    check(got.cmd == M_GOT and got.text == "net.ndl %d %d" % (NEW_SIZE, NEW_TIME), "answer %r" % got)
    rc, log = c.end()
    log = log[before:]
    print("%s: second session %s, inbound %s, temp-inbound %s"
          % (new_options or "plain", session_result(log), sorted(os.listdir(a.inbound)), a.partials()))
    check(session_result(log) == "OK", "the second session failed: %r" % log[-1500:])
    check(os.path.exists(final), "net.ndl is not in the inbound")
    held = read(final)
    check(held != old, "the older net.ndl (%d bytes) stands over the newer one" % len(held))
    check(held == new, "net.ndl holds %d bytes that are not the newer file" % len(held))
    check(a.partials() == [], "a pair is left to be moved later: %s" % a.partials())

    # A later session changes nothing.
    c = caller(MAVEX, a, options="NR ND")
    c.expect(M_EOB)
    rc, log = c.end()
    check(read(final) == new, "a later session put other data at net.ndl")


def an_older_nodelist_waiting_in_its_pair_never_lands_on_a_newer_one_sent_in_nd_mode(root):
    older_then_newer(root, "NR ND")


def an_older_nodelist_waiting_in_its_pair_never_lands_on_a_newer_one_sent_plainly(root):
    older_then_newer(root, "")


def main():
    run_cases((an_older_nodelist_waiting_in_its_pair_never_lands_on_a_newer_one_sent_in_nd_mode,
               an_older_nodelist_waiting_in_its_pair_never_lands_on_a_newer_one_sent_plainly))


if __name__ == "__main__":
    main()
