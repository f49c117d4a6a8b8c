"""A call through squid demanding NTLM (its fake NTLM helper accepts any
well-formed exchange): the Type-1 message, the challenge and the Type-3
message run on one kept-alive connection and the session reaches the node.

Usage: python3 tunnel_squid_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_support import SECRET, Counterpart, call_through, check, free_port, need  # noqa: E402
from daemon_support import run_cases  # noqa: E402

MAVEX = sys.argv[1]
HELPER = "/usr/lib/squid/ntlm_fake_auth"


def squid(root):
    program = need("squid", "squid")
    need(HELPER, "squid")
    port = free_port()
    home = os.path.join(root, "squid")
    os.makedirs(home)
    # Squid started as root works as its own user: it must reach its files.
    os.chmod(root, 0o711)
    os.chmod(home, 0o777)
    conf = os.path.join(home, "squid.conf")
    with open(conf, "w") as f:
        f.write("http_port 127.0.0.1:%d\n" % port)
        for key, name in (("pid_filename", "squid.pid"), ("cache_log", "cache.log"), ("access_log", "access.log"),
                          ("coredump_dir", "")):
            f.write("%s %s\n" % (key, os.path.join(home, name)))
        f.write("cache deny all\ncache_mem 8 MB\nshutdown_lifetime 1 seconds\npinger_enable off\n"
                "auth_param ntlm program %s\nauth_param ntlm children 2\n"
                "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n" % HELPER)
    return Counterpart([program, "-N", "-f", conf], port, root, "squid"), port, home


def an_ntlm_call_through_squid_reaches_the_node(root):
    server, port, home = squid(root)
    with server:
        a, _ = call_through(MAVEX, root, "proxy 127.0.0.1:%d/joe/%s/ws/corp\n" % (port, SECRET))
    check("connected to proxy 127.0.0.1:%d" % port in a.log_text(), "no proxy line")
    with open(os.path.join(home, "access.log"), encoding="latin-1") as f:
        access = f.read()
    check("CONNECT 127.0.0.1:" in access and "joe" in access,
          "squid did not log the authenticated CONNECT: %r" % access[-600:])


run_cases([an_ntlm_call_through_squid_reaches_the_node])
