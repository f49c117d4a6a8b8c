"""Busy flags of answering sessions, end to end against `mavex -i`.

A session killed with SIGKILL leaves its ".bsy" behind. Once that flag is
older than `kill-old-bsy` and its holder is gone, the next session from the
node removes it and goes on; without `kill-old-bsy` the node keeps getting
M_BSY. Addresses a peer names in zones we have no mail for get their flags
in zone directories made for them, and the session leaves none of those
directories behind.

Usage: python3 busy_flags_test.py <path-to-mavex>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (B_ADDR, B_HEX, M_BSY, M_OK, PASSWORD, ScriptedCaller, Site, check, logged,  # noqa: E402
                       not_logged, run_cases, wait_for)

MAVEX = sys.argv[1]
A_ADDR = "2:5020/1@fidonet"


def site(root, extra=""):
    return Site(root, "a", A_ADDR, "node %s 127.0.0.1 %s\n%s" % (B_ADDR, PASSWORD, extra))


def log_in(caller, addresses=B_ADDR):
    """Greets and logs in with the addresses given; the first M_OK or M_BSY frame."""
    answer = caller.peer.log_in(addresses, PASSWORD, until=(M_OK, M_BSY))
    check(answer and answer[-1].is_cmd and answer[-1].cmd in (M_OK, M_BSY),
          "mavex closed without an answer: %r" % caller.peer.seen[-10:])
    return answer[-1]


def killed_session_leaves_its_flag(a):
    """A session in progress, killed with SIGKILL; returns the flag it left."""
    flag = a.outbound(B_HEX + ".bsy")
    caller = ScriptedCaller(MAVEX, a)
    f = log_in(caller)
    check(f.cmd == M_OK, "first session refused: %r" % f)
    check(os.path.exists(flag), "no flag while the session runs")
    caller.kill()
    check(os.path.exists(flag), "the killed session's flag is gone")
    return flag


def flag_of_a_killed_session_gives_way_past_kill_old_bsy(root):
    a = site(root, "kill-old-bsy 2s\n")
    flag = killed_session_leaves_its_flag(a)
    time.sleep(3.2)  # whole seconds: the flag is then more than 2 s old
    caller = ScriptedCaller(MAVEX, a)
    f = log_in(caller)
    check(f.cmd == M_OK and f.text == "secure", "later session refused: %r" % f)
    rc, log = caller.end()
    check(rc == 0, "status %d" % rc)
    logged(log, "found old .bsy file for %s" % B_ADDR)
    logged(log, "done (from %s, OK" % B_ADDR)
    check(not os.path.exists(flag), "the flag of the later session stayed")


def flag_of_a_killed_session_still_refuses_within_kill_old_bsy_or_without_it(root):
    for i, extra in enumerate(("", "kill-old-bsy 1h\n")):
        a = site(os.path.join(root, str(i)), extra)
        flag = killed_session_leaves_its_flag(a)
        time.sleep(3.2)
        caller = ScriptedCaller(MAVEX, a)
        f = log_in(caller)
        check(f.cmd == M_BSY and f.text == "Secure AKA %s busy" % B_ADDR, "not refused (%r): %r" % (extra, f))
        rc, log = caller.close()
        not_logged(log, "found old .bsy file")
        check(os.path.exists(flag), "the flag went (%r)" % extra)


def addresses_in_zones_without_mail_leave_no_directories(root):
    a = site(root)
    others = ["%d:%d/%d@fidonet" % (zone, 100 + zone, zone) for zone in range(3, 13)]
    caller = ScriptedCaller(MAVEX, a)
    f = log_in(caller, " ".join([B_ADDR] + others + ["2:5020/2.5@fidonet"]))
    check(f.cmd == M_OK, "session refused: %r" % f)
    wait_for(lambda: os.path.exists(os.path.join(a.dir, "outbound.00c", "0070000c.bsy")), what="the zone flags")
    check(os.path.isdir(os.path.join(a.dir, "outbound", B_HEX + ".pnt")), "no point directory for the point flag")
    rc, log = caller.end()
    check(rc == 0, "status %d" % rc)
    for addr in others:
        logged(log, "addr: %s" % addr)
    left = sorted(os.listdir(a.dir))
    check([n for n in left if n.startswith("outbound")] == ["outbound"], "directories left: %r" % left)
    check(os.listdir(a.outbound()) == [], "outbound holds %r" % os.listdir(a.outbound()))


def main():
    run_cases((flag_of_a_killed_session_gives_way_past_kill_old_bsy,
               flag_of_a_killed_session_still_refuses_within_kill_old_bsy_or_without_it,
               addresses_in_zones_without_mail_leave_no_directories))


if __name__ == "__main__":
    main()
