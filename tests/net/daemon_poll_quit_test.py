"""`mavex -p` quits as soon as its last call ends.

Real mavex processes on loopback ports: an answering daemon, and a caller
run with -p and a rescan-delay of a minute. The call thread wakes the
client manager when it ends; the manager must then see no call running
and quit at once, not sleep out the rescan-delay. The race between the
two is narrow, so several rounds are run, each with fresh mail.

A poll of a node whose busy flag another process holds leaves the mail
queued and says that the node was busy and skipped.

Usage: python3 daemon_poll_quit_test.py <path-to-mavex>
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, Node, bso_name, check, run_cases, wait_listening  # noqa: E402

MAVEX = sys.argv[1]
PASSWORD = "poll-pw"
ROUNDS = 10
# A call over loopback takes well under a second; a manager that missed
# its wake-up would sleep the whole minute of rescan-delay.
QUIT_LIMIT = 15.0


def node_line(other):
    return "node %s 127.0.0.1:%d %s\n" % (other.address, other.port, PASSWORD)


def each_poll_run_quits_within_seconds_of_its_call_despite_a_long_rescan_delay(root):
    a = Node(root, 1)
    b = Node(root, 2)
    a.write_config(node_line(b) + "rescan-delay 60s\n")
    b.write_config(node_line(a))
    with Daemon(MAVEX, b, ["-s"]):
        wait_listening(b.port)
        for i in range(ROUNDS):
            body = b"poll round %d" % i
            data = a.put_netmail(2, body)
            start = time.monotonic()
            with Daemon(MAVEX, a, ["-p"]) as d:
                rc = d.wait(QUIT_LIMIT)
            taken = time.monotonic() - start
            check(rc == 0, "round %d: status %d" % (i, rc))
            check(taken < QUIT_LIMIT, "round %d took %.1f s" % (i, taken))
            check(data in b.received(), "round %d: the packet did not arrive" % i)
            check(not os.path.exists(a.outbound(bso_name(2, "out"))), "round %d: the packet is still queued" % i)
            log = a.log_text()
            check(log.count("the queue is empty, quitting...") == i + 1,
                  "round %d: no quitting line; log tail: %s" % (i, log[-1500:]))
            check(log.count("done (to %s, OK" % b.address) == i + 1, "round %d: the call failed" % i)
    check(a.flags() == [], "flags left: %r" % a.flags())


def a_poll_of_a_node_another_process_holds_busy_says_so_and_keeps_the_mail(root):
    a = Node(root, 1)
    b = Node(root, 2)  # never started: nothing may call it
    a.write_config(node_line(b) + "rescan-delay 60s\n")
    data = a.put_netmail(2)
    flag = a.outbound(bso_name(2, "bsy"))
    with open(flag, "w") as holder:  # a live mailer's flag, held open as one holds it
        holder.write("%d\n" % os.getpid())
        holder.flush()
        with Daemon(MAVEX, a, ["-p", "-P", b.address]) as d:
            rc = d.wait(QUIT_LIMIT)
        check(rc == 0, "status %d" % rc)
        log = a.log_text()
        check(log.count("%s busy, skipping" % b.address) == 1, "busy node not named; log tail: %s" % log[-1500:])
        check(log.index("%s busy, skipping" % b.address) < log.index("the queue is empty, quitting..."),
              "the busy line does not come before the quitting line")
        check("call to %s" % b.address not in log, "the busy node was called")
        with open(a.outbound(bso_name(2, "out")), "rb") as f:
            check(f.read() == data, "the queued packet changed")
        check(os.path.exists(flag), "the other process's flag was removed")


def main():
    run_cases((each_poll_run_quits_within_seconds_of_its_call_despite_a_long_rescan_delay,
               a_poll_of_a_node_another_process_holds_busy_says_so_and_keeps_the_mail))

if __name__ == "__main__":
    main()
