"""Two mavex processes hold a binkp session over a TCP socket pair.

One side is `mavex -i` (answering); the other is a calling session of the
same libraries, run by the protocol test program (see mavex_env.start_caller).

Usage: python3 two_mavex_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (Node, check, run_cases, socket_pair, start_answerer, start_caller, wait)  # noqa: E402

MAVEX = sys.argv[1]
A = "2:5020/1@fidonet"   # answers
B = "2:5020/2@fidonet"   # calls


def session(root, a_nodes, b_nodes, a_options=(), b_no_md5=False, before=None):
    """Runs one session; returns (answerer rc, caller rc, answerer log, caller log)."""
    a = Node(root, "a", A, a_nodes)
    b = Node(root, "b", B, b_nodes)
    if before:
        before(a, b)
    s1, s2 = socket_pair()
    answerer = start_answerer(MAVEX, a, s1, ["-a", "127.0.0.1", *a_options])
    caller = start_caller(MAVEX, b, s2, A, no_md5=b_no_md5)
    s1.close()
    s2.close()
    rc_a, _ = wait(answerer)
    rc_b, out_b = wait(caller)
    return rc_a, rc_b, a.log_text(), b.log_text() + out_b


def both_ok(a_log, b_log):
    check("done (from %s, OK, S/R: 0/0 (0/0 bytes))" % B in a_log, "answerer did not succeed")
    check("done (to %s, OK, S/R: 0/0 (0/0 bytes))" % A in b_log, "caller did not succeed")


def cram_md5_session_is_secure_on_both_sides(root):
    rc_a, rc_b, a_log, b_log = session(root, "node %s 127.0.0.1 shared-pw\n" % B,
                                       "node %s 127.0.0.1 shared-pw\n" % A)
    check(rc_b == 0, "caller status %d" % rc_b)
    both_ok(a_log, b_log)
    for log in (a_log, b_log):
        check("pwd protected session (MD5)" in log, "no MD5 session")
        check("shared-pw" not in log, "password in the log")
    check("Remote requests MD mode" in b_log, "caller ignored the challenge")


def plain_password_when_the_answerer_offers_no_challenge(root):
    rc_a, rc_b, a_log, b_log = session(root, "node %s 127.0.0.1 shared-pw\n" % B,
                                       "node %s 127.0.0.1 shared-pw\n" % A, a_options=["-m"])
    both_ok(a_log, b_log)
    check("pwd protected session (plain text)" in a_log, "answerer: no plain-text session")
    check("send message PWD ********" in b_log, "caller's password not masked")
    check("shared-pw" not in a_log + b_log, "password in a log")


def caller_under_m_answers_a_challenge_in_plain_text(root):
    rc_a, rc_b, a_log, b_log = session(root, "node %s 127.0.0.1 shared-pw\n" % B,
                                       "node %s 127.0.0.1 shared-pw\n" % A, b_no_md5=True)
    both_ok(a_log, b_log)
    check("pwd protected session (plain text)" in a_log, "answerer: no plain-text session")


def wrong_password_fails_both_sides_with_bad_password(root):
    rc_a, rc_b, a_log, b_log = session(root, "node %s 127.0.0.1 right-pw\n" % B,
                                       "node %s 127.0.0.1 wrong-pw\n" % A)
    check(rc_b == 1, "caller status %d" % rc_b)
    check("incorrect password" in a_log, "answerer did not refuse")
    check("rerror: Bad password" in b_log, "caller did not hear Bad password")
    check("done (to %s, failed" % A in b_log, "caller's result line")
    check("right-pw" not in a_log + b_log and "wrong-pw" not in a_log + b_log, "password in a log")


def busy_address_gets_m_bsy_and_the_caller_records_it(root):
    def busy(a, b):
        with open(a.outbound("139c0002.bsy"), "w") as f:
            f.write("1\n")
    rc_a, rc_b, a_log, b_log = session(root, "node %s 127.0.0.1 pw\n" % B, "node %s 127.0.0.1 pw\n" % A,
                                       before=busy)
    check(rc_b == 1, "caller status %d" % rc_b)
    check("got M_BSY: Secure AKA %s busy" % B in b_log, "caller did not see the M_BSY")


def node_password_bang_is_served_only_in_its_protected_session(root):
    nodes_a = "node %s 127.0.0.1 !\n" % B
    nodes_b = "node %s 127.0.0.1 anything\n" % A
    rc_a, rc_b, a_log, b_log = session(os.path.join(root, "protected"), nodes_a, nodes_b,
                                       a_options=["-f", B])
    both_ok(a_log, b_log)
    check("pwd protected session" in a_log, "protected session not secure")
    # "!" admits any password, so the session is never enciphered.
    check("Crypt allowed only with password authentication" in a_log, "CRYPT not refused")
    check("session in CRYPT mode" not in a_log + b_log, "enciphered without a real password")

    rc_a, rc_b, a_log, b_log = session(os.path.join(root, "open"), nodes_a, nodes_b)
    check(rc_b == 1, "caller status %d" % rc_b)
    check("Password authentication disabled for node %s" % B in a_log, "bang address not dropped")
    check("got M_BSY: No AKAs in common domains or all AKAs are busy" in b_log, "caller's M_BSY")


def answerer_without_the_callers_password_calls_the_session_non_secure(root):
    rc_a, rc_b, a_log, b_log = session(root, "", "node %s 127.0.0.1 only-caller-knows\n" % A)
    both_ok(a_log, b_log)
    check("unexpected password digest from the remote" in a_log, "answerer's warning")
    check("Warning: remote set UNSECURE session" in b_log, "caller's warning")


def main():
    run_cases((cram_md5_session_is_secure_on_both_sides,
               plain_password_when_the_answerer_offers_no_challenge,
               caller_under_m_answers_a_challenge_in_plain_text,
               wrong_password_fails_both_sides_with_bad_password,
               busy_address_gets_m_bsy_and_the_caller_records_it,
               node_password_bang_is_served_only_in_its_protected_session,
               answerer_without_the_callers_password_calls_the_session_non_secure))


if __name__ == "__main__":
    main()
