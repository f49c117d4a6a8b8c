"""Daemons that call and answer each other on loopback ports.

Real mavex processes: two daemons exchange netmail in both directions
through their client and server managers; a call through a node's pipe
command (`mavex -i` of the other configuration); refused calls counted in
the try file until the node is held; busy nodes skipped; calls through an
unreachable proxy or SOCKS server recorded, `-noproxy` nodes called directly;
poll mode that quits on an empty queue; the IP check of an answered
connection; a server that cannot listen ends with status 1.

Usage: python3 daemon_exchange_test.py <path-to-mavex>
"""

import os
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (M_EOB, M_ERR, M_OK, Daemon, Node, Peer, address, bso_name, check, free_port,  # noqa: E402
                            run_cases, wait_for, wait_for_log, wait_listening)

MAVEX = sys.argv[1]
PASSWORD = "shared-pw"


def node_line(other, hosts=None, options=""):
    hosts = hosts or "127.0.0.1:%d" % other.port
    return "node %s %s %s %s\n" % (other.address, hosts, PASSWORD, options)


def crossed(sender, receiver, data):
    """The packet left sender's outbound and arrived whole in receiver's inbound."""
    return data in receiver.received() and not os.path.exists(sender.outbound(bso_name(receiver.number, "out")))


def run_poll(node, timeout=20):
    """`mavex -p` on node's configuration: (status, seconds taken)."""
    start = time.monotonic()
    with Daemon(MAVEX, node, ["-p"]) as d:
        rc = d.wait(timeout)
    return rc, time.monotonic() - start


def two_daemons_with_mail_for_each_other_exchange_it_in_both_directions(root):
    a = Node(root, 1)
    b = Node(root, 2)
    a.write_config(node_line(b) + "try 3\n")
    b.write_config(node_line(a) + "try 3\n")
    with Daemon(MAVEX, b), Daemon(MAVEX, a):
        wait_listening(a.port)
        wait_listening(b.port)
        # a calls b; then b calls a; then both at once, in either direction.
        first = a.put_netmail(2, b"first from a")
        wait_for(lambda: crossed(a, b, first), 20, "a's packet at b")
        second = b.put_netmail(1, b"second from b")
        wait_for(lambda: crossed(b, a, second), 20, "b's packet at a")
        third_a = a.put_netmail(2, b"third from a")
        third_b = b.put_netmail(1, b"third from b")
        wait_for(lambda: crossed(a, b, third_a) and crossed(b, a, third_b), 20, "both third packets")
        wait_for_log(a, "session closed, quitting...", count=2)
        wait_for_log(b, "session closed, quitting...", count=2)
        for me, other in ((a, b), (b, a)):
            log = me.log_text()
            check("call to %s" % other.address in log, "%s never called %s" % (me.name, other.name))
            check("done (to %s, OK" % other.address in log, "%s: no successful call" % me.name)
            check("done (from %s, OK" % other.address in log, "%s: no successful answer" % me.name)
            check("incoming from 127.0.0.1 (" in log, "%s: the peer was not named" % me.name)
            check("pwd protected session (MD5)" in log, "%s: handshake not secure" % me.name)
    for n in (a, b):
        check(n.flags() == [], "%s: flags left: %r" % (n.name, n.flags()))
        check(not os.path.exists(n.pid_file), "%s: pid file left" % n.name)


def a_pipe_call_runs_the_session_through_the_nodes_command(root):
    a = Node(root, 1)
    b = Node(root, 2)
    command = "%s -i %s" % (MAVEX, b.cfg)
    a.write_config(node_line(b, hosts="pipehost", options='-pipe "%s"' % command))
    b.write_config(node_line(a))
    to_b = a.put_netmail(2, b"through the pipe")
    to_a = b.put_netmail(1, b"back through the pipe")
    rc, _ = run_poll(a, timeout=30)
    check(rc == 0, "status %d" % rc)
    wait_for_log(b, "session closed, quitting...")  # mavex -i may end a moment after the caller
    log_a, log_b = a.log_text(), b.log_text()
    check("External command '%s' started" % command in log_a, "command not started")
    check("binkp init done, pipe handles are" in log_a, "caller not on pipes")
    check("done (to %s, OK" % b.address in log_a, "caller's session failed")
    check("done (from %s, OK" % a.address in log_b, "mavex -i did not answer well")
    check(crossed(a, b, to_b) and crossed(b, a, to_a), "packets did not cross")
    check("the queue is empty, quitting..." in log_a, "poll mode did not quit")
    check(a.flags() == [] and b.flags() == [], "flags left")


def read_try(node, number):
    with open(node.outbound(bso_name(number, "try")), "rb") as f:
        data = f.read()
    good, failed, length = struct.unpack("<HHB", data[:5])
    return good, failed, data[5:5 + length].decode("latin-1")


def refused_calls_are_counted_in_the_try_file_and_turn_into_a_hold(root):
    a = Node(root, 1)
    b = Node(root, 2, listen_port=free_port())  # nobody listens there
    a.write_config(node_line(b) + "try 2\nhold 10m\n")
    a.put_netmail(2)
    refused = "Connection refused"

    rc, _ = run_poll(a)
    check(rc == 0, "first poll: status %d" % rc)
    check("connection to %s failed: %s" % (b.address, refused) in a.log_text(), "refusal not logged")
    check(read_try(a, 2) == (0, 1, refused), "try file after one failure: %r" % (read_try(a, 2),))
    check(not os.path.exists(a.outbound(bso_name(2, "hld"))), "held too early")

    before = time.time()
    rc, _ = run_poll(a)
    check(rc == 0, "second poll: status %d" % rc)
    with open(a.outbound(bso_name(2, "hld"))) as f:
        until = int(f.read())
    check(before + 590 <= until <= time.time() + 610, "hold until %d" % until)
    check(read_try(a, 2)[:2] == (0, 0), "try counters not reset by the hold")

    calls = a.log_text().count("call to %s" % b.address)
    rc, taken = run_poll(a)
    check(rc == 0 and taken < 5, "third poll: status %d after %.1f s" % (rc, taken))
    check(a.log_text().count("call to %s" % b.address) == calls, "a held node was called")
    check(a.flags() == [], "flags left: %r" % a.flags())
    check(os.path.exists(a.outbound(bso_name(2, "out"))), "the mail was lost")


def busy_nodes_are_skipped(root):
    a = Node(root, 1)
    busy_b = Node(root, 2, listen_port=free_port())
    busy_c = Node(root, 3, listen_port=free_port())
    free = Node(root, 4, listen_port=free_port())
    a.write_config(node_line(busy_b) + node_line(busy_c) + node_line(free))
    for n in (2, 3, 4):
        a.put_netmail(n)
    # Flags of another daemon: a session with 2, a call to 3.
    for name in (bso_name(2, "bsy"), bso_name(3, "csy")):
        with open(a.outbound(name), "w") as f:
            f.write("%d\n" % os.getppid())
    rc, _ = run_poll(a)
    check(rc == 0, "status %d" % rc)
    log = a.log_text()
    check("call to %s" % free.address in log, "the free node was not called")
    for n in (busy_b, busy_c):
        check("call to %s" % n.address not in log, "busy %s was called" % n.address)
    check(a.flags() == [bso_name(2, "bsy"), bso_name(3, "csy")], "foreign flags touched: %r" % a.flags())


def calls_through_an_unreachable_tunnel_are_recorded_and_noproxy_nodes_go_direct(root):
    down = free_port()  # nobody listens there
    rows = (("proxy 127.0.0.1:%d/user/secret-pw\n" % down, "", "via proxy 127.0.0.1:%d..." % down),
            ("socks 127.0.0.1:%d\n" % down, "", "via socks 127.0.0.1:%d..." % down),
            ("proxy 127.0.0.1:%d\n" % down, "-noproxy", None))  # called directly: refused
    for i, (setting, option, via) in enumerate(rows):
        a = Node(root, 1, name="a%d" % i)
        b = Node(root, 2, name="b%d" % i, listen_port=free_port())
        a.write_config(node_line(b, options=option) + setting + "try 3\n")
        a.put_netmail(2)
        rc, _ = run_poll(a)
        log = a.log_text()
        check(rc == 0, "%r: status %d" % (setting, rc))
        check("call to %s" % b.address in log, "%r: no call" % setting)
        if via:
            check(via in log, "%r: the tunnel server was not tried" % setting)
            check("trying 127.0.0.1 [127.0.0.1]" not in log, "%r: connected around the tunnel" % setting)
        else:
            check("trying 127.0.0.1 [127.0.0.1]" in log, "-noproxy node not called directly")
        check(read_try(a, 2)[1] == 1, "%r: the failure was not recorded" % setting)
        check("secret-pw" not in log, "proxy password logged")
        check(a.flags() == [], "%r: flags left %r" % (setting, a.flags()))
        check(os.path.exists(a.outbound(bso_name(2, "out"))), "%r: the mail was lost" % setting)


def poll_mode_quits_at_once_on_an_empty_queue(root):
    for maxclients in (100, 0):
        a = Node(root, 1, name="a%d" % maxclients)
        a.write_config("maxclients %d\ncall-delay 1m\nrescan-delay 1m\n" % maxclients)
        rc, taken = run_poll(a)
        check(rc == 0, "maxclients %d: status %d" % (maxclients, rc))
        check(taken < 5, "maxclients %d: took %.1f s" % (maxclients, taken))
        check("the queue is empty, quitting..." in a.log_text(), "maxclients %d: no quit line" % maxclients)


def answered_connections_pass_the_ip_check_by_their_dotted_address(root):
    """A node that must call from 127.0.0.1 is let in; one bound to another address is not."""
    a = Node(root, 1)
    a.write_config("node 2:5020/2@fidonet 127.0.0.1 %s -ip\nnode 2:5020/3@fidonet 127.0.0.9 %s -ip\n"
                   % (PASSWORD, PASSWORD))
    with Daemon(MAVEX, a, ["-s"]):
        wait_listening(a.port)
        good = Peer.connect(a.port)
        good.greet(address(2), password=PASSWORD)
        check(good.until(M_OK) == "secure", "the matching node was not let in securely")
        good.until(M_EOB)
        good.send(M_EOB)
        good.close()
        bad = Peer.connect(a.port)
        bad.greet(address(3), password=PASSWORD)
        frames = []
        while True:
            f = bad.frame()
            if f is None:
                break
            frames.append(f)
        bad.close()
        check(not any(f.is_cmd and f.cmd == M_OK for f in frames), "a foreign IP was let in")
        check(any(f.is_cmd and f.body == bytes([M_ERR]) + b"Bad source IP" for f in frames), "no M_ERR for the foreign IP")
        wait_for_log(a, "done (from 2:5020/2@fidonet, OK")
    log = a.log_text()
    check("incoming from 127.0.0.1 (" in log, "peer not named by its dotted address")
    check("Remote IP matched" in log, "no IP match logged")
    check("addr: 2:5020/3@fidonet (not from allowed remote address)" in log, "foreign address let in")


def a_server_that_cannot_listen_ends_with_status_1(root):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        a = Node(root, 1, listen_port=taken.getsockname()[1])
        with Daemon(MAVEX, a, ["-s"]) as d:
            rc = d.wait(10)
    check(rc == 1, "status %d" % rc)
    log = a.log_text()
    check("servmgr bind(): 127.0.0.1:%d: Address already in use\n" % a.port in log, "bind failure not logged")
    check("exitfunc(): all threads finished" in log, "exit handler did not run")
    check(not os.path.exists(a.pid_file), "pid file left")


def main():
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    run_cases((two_daemons_with_mail_for_each_other_exchange_it_in_both_directions,
               a_pipe_call_runs_the_session_through_the_nodes_command,
               refused_calls_are_counted_in_the_try_file_and_turn_into_a_hold,
               busy_nodes_are_skipped,
               calls_through_an_unreachable_tunnel_are_recorded_and_noproxy_nodes_go_direct,
               poll_mode_quits_at_once_on_an_empty_queue,
               answered_connections_pass_the_ip_check_by_their_dotted_address,
               a_server_that_cannot_listen_ends_with_status_1))

if __name__ == "__main__":
    main()
