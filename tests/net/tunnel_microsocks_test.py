"""Calls through microsocks, a real SOCKS5 server demanding a user name and
password: the right password reaches the node, a wrong one fails with
"Authentication failed" and is recorded in the try file.

Usage: python3 tunnel_microsocks_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_support import SECRET, Counterpart, call_through, check, free_port, need, read_try  # noqa: E402
from daemon_support import run_cases  # noqa: E402

MAVEX = sys.argv[1]


def socks5_with_user_and_password_reaches_the_node_and_a_wrong_password_is_recorded(root):
    program = need("microsocks", "microsocks")
    port = free_port()
    with Counterpart([program, "-i", "127.0.0.1", "-p", str(port), "-u", "joe", "-P", SECRET], port, root,
                     "microsocks"):
        a, _ = call_through(MAVEX, root, "socks 127.0.0.1:%d/joe/%s\n" % (port, SECRET), name="good")
        check("connected to socks5 127.0.0.1:%d" % port in a.log_text(), "no socks5 line")
        check("Socks5, Auth=2" in a.log_text(), "user and password not used")
        a, _ = call_through(MAVEX, root, "socks 127.0.0.1:%d/joe/wrong\n" % port, name="bad", expect_arrival=False)
    log = a.log_text()
    check("Authentication failed (socks5 returns 01" in log, "no failure line: %s" % log[-1500:])
    tried = read_try(a, 2)
    check(tried == (0, 1, "Permission denied"), "try file: %r" % (tried,))


run_cases([socks5_with_user_and_password_reaches_the_node_and_a_wrong_password_is_recorded])
