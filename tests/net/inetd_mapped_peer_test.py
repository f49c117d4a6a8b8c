"""`mavex -i` behind a dual-stack listener (systemd's ListenStream=24554,
inetd on tcp6): an IPv4 caller arrives as an IPv4-mapped IPv6 address
(::ffff:127.0.0.1) and is read as the IPv4 address it carries, so it is
logged by its dotted address and a node's -ip or -sip check compares that
address. Behind an SSH forced command, the mapped form in SSH_CONNECTION
is read the same way.

Usage: python3 inetd_mapped_peer_test.py <path-to-mavex>
"""

import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import M_ERR, M_OK, Peer, address, check, run_cases  # noqa: E402
from daemon_support import Node as BaseNode  # noqa: E402
from binkp_peer import socket_pair  # noqa: E402
from e2e import skip  # noqa: E402

MAVEX = sys.argv[1]
PASSWORD = "mapped-pw"
CALLER = 2


def dual_stack_listener():
    """An IPv6 socket that also takes IPv4 callers, on the loopback address only; None without IPv6."""
    try:
        listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    except OSError:
        return None
    try:
        listener.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        listener.bind(("::ffff:127.0.0.1", 0))
        listener.listen(1)
    except OSError:
        listener.close()
        return None
    return listener


def mapped_connection():
    """(caller, accepted): the caller dials 127.0.0.1, the answer side sees ::ffff:127.0.0.1."""
    with dual_stack_listener() as listener:
        caller = socket.create_connection(("127.0.0.1", listener.getsockname()[1]), timeout=10)
        accepted, peer = listener.accept()
    check(peer[0] == "::ffff:127.0.0.1", "the listener is not dual-stack: peer %r" % (peer,))
    caller.settimeout(None)
    accepted.settimeout(None)
    return caller, accepted


class Node(BaseNode):
    def __init__(self, root, check_flag, host):
        super().__init__(root, 1, name="n" + check_flag.strip("-") + host.replace(".", ""))
        self.write_config("loglevel 4\nnode %s %s %s %s\n" % (address(CALLER), host, PASSWORD, check_flag))


def answer(node, answerer_sock, caller_sock, env=None):
    """Runs `mavex -i` on answerer_sock and logs in from caller_sock; the frames up to M_OK or M_ERR."""
    proc = subprocess.Popen([MAVEX, "-i", node.cfg], stdin=answerer_sock, stdout=answerer_sock,
                            stderr=subprocess.DEVNULL, close_fds=True,
                            env=dict(os.environ, **(env or {})))
    answerer_sock.close()
    try:
        peer = Peer(caller_sock.fileno(), timeout=15)
        frames = peer.log_in(address(CALLER), PASSWORD, until=(M_OK, M_ERR))
        caller_sock.close()
        proc.wait(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return [(f.cmd, f.text) for f in frames if f.is_cmd and f.cmd in (M_OK, M_ERR)]


# (node's check, node's host, let in?)
CHECKS = [
    ("-ip", "127.0.0.1", True),
    ("-sip", "127.0.0.1", True),
    ("-sip", "127.0.0.9", False),
]


def mapped_ipv4_callers_are_checked_by_their_ipv4_address(root):
    for flag, host, let_in in CHECKS:
        node = Node(root, flag, host)
        caller, accepted = mapped_connection()
        outcome = answer(node, accepted, caller)
        log = node.log_text()
        what = "%s %s" % (flag, host)
        check("incoming session with 127.0.0.1" in log, "%s: peer not named 127.0.0.1:\n%s" % (what, log[-1500:]))
        check("unknown" not in log and "getnameinfo" not in log, "%s: address unread:\n%s" % (what, log[-1500:]))
        if let_in:
            check(outcome == [(M_OK, "secure")], "%s: not let in: %r\n%s" % (what, outcome, log[-1500:]))
            check("Remote IP matched" in log, "%s: the address was not checked:\n%s" % (what, log[-1500:]))
        else:
            check(outcome == [(M_ERR, "Bad source IP")], "%s: let in: %r" % (what, outcome))
            check("(not from allowed remote address)" in log, "%s: refusal not logged" % what)


def a_mapped_address_in_ssh_connection_is_checked_as_ipv4(root):
    for flag, host, let_in in CHECKS:
        node = Node(root, flag, host)
        caller, answerer = socket_pair()
        outcome = answer(node, answerer, caller,
                         env={"SSH_CONNECTION": "::ffff:127.0.0.1 50000 ::ffff:127.0.0.1 22"})
        log = node.log_text()
        what = "%s %s" % (flag, host)
        check("incoming session with 127.0.0.1" in log, "%s: client not named 127.0.0.1:\n%s" % (what, log[-1500:]))
        check("getaddrinfo error" not in log, "%s: the address did not resolve:\n%s" % (what, log[-1500:]))
        if let_in:
            check(outcome == [(M_OK, "secure")], "%s: not let in: %r\n%s" % (what, outcome, log[-1500:]))
            check("Remote IP matched" in log, "%s: the address was not checked" % what)
        else:
            check(outcome == [(M_ERR, "Bad source IP")], "%s: let in: %r" % (what, outcome))


def main():
    probe = dual_stack_listener()
    if probe is None:
        skip("no IPv6 socket that takes IPv4 callers on the loopback address here")
    probe.close()
    run_cases([mapped_ipv4_callers_are_checked_by_their_ipv4_address,
               a_mapped_address_in_ssh_connection_is_checked_as_ipv4])


if __name__ == "__main__":
    main()
