"""Calls through Dante (danted), a real SOCKS server on a loopback port:
SOCKS4, SOCKS5 without authentication, and an HTTP proxy (the scripted
one) chained to it.

Usage: python3 tunnel_dante_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_support import Counterpart, ScriptedProxy, call_through, check, free_port, need  # noqa: E402
from daemon_support import run_cases  # noqa: E402

MAVEX = sys.argv[1]


def danted(root):
    program = need("danted", "dante-server")
    port = free_port()
    conf = os.path.join(root, "danted.conf")
    with open(conf, "w") as f:
        f.write("logoutput: stderr\ninternal: 127.0.0.1 port = %d\nexternal: 127.0.0.1\n"
                "clientmethod: none\nsocksmethod: none\n"
                "user.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 protocol: tcp }\n" % port)
    if os.geteuid() != 0:
        with open(conf) as f:
            text = f.read().replace("user.privileged: root\nuser.unprivileged: nobody\n", "")
        with open(conf, "w") as f:
            f.write(text)
    return Counterpart([program, "-f", conf, "-p", os.path.join(root, "danted.pid")], port, root, "danted"), port


def socks4_and_socks5_calls_reach_the_node(root):
    server, port = danted(root)
    with server:
        a, _ = call_through(MAVEX, root, "socks 127.0.0.1:%d\n" % port, name="4")
        check("connected to socks4 127.0.0.1:%d" % port in a.log_text(), "no socks4 line")
        a, _ = call_through(MAVEX, root, "socks 127.0.0.1:%d/\n" % port, name="5")
        check("connected to socks5 127.0.0.1:%d" % port in a.log_text(), "no socks5 line")
        check("Socks5, Auth=0" in a.log_text(), "no method line")


def a_proxy_chained_to_the_socks_server_reaches_the_node(root):
    server, port = danted(root)
    proxy = ScriptedProxy("plain")
    try:
        with server:
            a, _ = call_through(MAVEX, root, "proxy 127.0.0.1:%d\nsocks 127.0.0.1:%d\n" % (proxy.port, port))
    finally:
        proxy.close()
    check(not proxy.problems, "proxy: %r" % proxy.problems)
    check(proxy.requests and proxy.requests[0] == "CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % port,
          "proxy request: %r" % proxy.requests)
    check("connected to socks4 127.0.0.1:%d" % port in a.log_text(), "no socks4 line after the proxy")


run_cases([socks4_and_socks5_calls_reach_the_node, a_proxy_chained_to_the_socks_server_reaches_the_node])
