"""Calls through tinyproxy, a real HTTP CONNECT proxy on a loopback port:
without authentication, with basic authentication, and refused for a wrong
password (the failure recorded in the try file, the mail kept).

Usage: python3 tunnel_tinyproxy_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_support import SECRET, Counterpart, call_through, check, free_port, need, read_try  # noqa: E402
from daemon_support import run_cases  # noqa: E402

MAVEX = sys.argv[1]


def tinyproxy(root, name, extra=""):
    program = need("tinyproxy", "tinyproxy")
    port = free_port()
    conf = os.path.join(root, name + ".conf")
    with open(conf, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 10\nLogLevel Info\n%s"
                % (port, extra))
    return Counterpart([program, "-d", "-c", conf], port, root, name), port


def a_call_through_a_plain_connect_proxy_reaches_the_node(root):
    proxy, port = tinyproxy(root, "plain")
    with proxy:
        a, _ = call_through(MAVEX, root, "proxy 127.0.0.1:%d\n" % port)
    log = a.log_text()
    check("connected to proxy 127.0.0.1:%d" % port in log, "no proxy line")
    check("via proxy 127.0.0.1:%d..." % port in log, "no attempt line through the proxy")
    check("CONNECT 127.0.0.1:" in proxy.output(), "tinyproxy saw no CONNECT: %s" % proxy.output()[-800:])


def basic_authentication_opens_the_proxy_and_a_wrong_password_is_recorded(root):
    proxy, port = tinyproxy(root, "basic", "BasicAuth joe %s\n" % SECRET)
    with proxy:
        call_through(MAVEX, root, "proxy 127.0.0.1:%d/joe/%s\n" % (port, SECRET), name="good")
        a, _ = call_through(MAVEX, root, "proxy 127.0.0.1:%d/joe/wrong-%s\n" % (port, SECRET), name="bad",
                            expect_arrival=False)
    log = a.log_text()
    check("Connection rejected by proxy (HTTP/1.0 401 Unauthorized)" in log, "no rejection line: %s" % log[-1500:])
    tried = read_try(a, 2)
    check(tried == (0, 1, "Permission denied"), "try file: %r" % (tried,))


run_cases([
    a_call_through_a_plain_connect_proxy_reaches_the_node,
    basic_authentication_opens_the_proxy_and_a_wrong_password_is_recorded,
])
