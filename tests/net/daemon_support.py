"""What the daemon tests share: mavex installations in a temporary
directory, daemons on loopback ports, and checks on logs and spool files;
the binkp peer (tests/support/binkp_peer.py) and the case runner are
offered here too.

Standard library only; every wait is bounded.
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import e2e  # noqa: E402
from binkp_peer import (M_ADR, M_BSY, M_EOB, M_ERR, M_FILE, M_GET, M_GOT, M_NUL, M_OK, M_PWD, M_SKIP,  # noqa: E402,F401
                        Failure, Peer, check, command_frame, data_frame, logged)
from e2e import NodeTree  # noqa: E402

ZONE = 2
NET = 5020


def free_port():
    """A loopback port nobody listens on (bound to port 0 first, then released)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def address(node):
    return "%d:%d/%d@fidonet" % (ZONE, NET, node)


def bso_name(node, ext):
    return "%04x%04x.%s" % (NET, node, ext)


def packet(orig_node, dest_node, body=b""):
    """A type 2+ packet from 2:5020/orig_node to 2:5020/dest_node."""
    header = struct.pack("<HHHHHHHHHHHHBB8sHHHHBBHHHHHI",
                         orig_node, dest_node, 2024, 0, 1, 12, 0, 0, 0, 2, NET, NET,
                         0xFE, 0, b"", ZONE, ZONE, 0, 0x0100, 0, 0, 0x0001, ZONE, ZONE, 0, 0, 0)
    assert len(header) == 58
    return header + body + b"\0\0"


class Node(NodeTree):
    """One mavex installation: outbound, inbounds, a configuration, a log."""

    def __init__(self, root, number, listen_port=None, extra="", name=None):
        self.number = number
        self.address = address(number)
        self.name = name or "n%d" % number
        self.dir = os.path.join(root, self.name)
        for sub in ("outbound", "inbound", "inbound-nonsecure", "temp-inbound"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.port = listen_port if listen_port is not None else free_port()
        self.log = os.path.join(self.dir, "mavex.log")
        self.cfg = os.path.join(self.dir, "mavex.cfg")
        self.pid_file = os.path.join(self.dir, "mavex.pid")
        self.write_config(extra)

    def write_config(self, extra="", sysname=None, port=None):
        if port is not None:
            self.port = port
        with open(self.cfg + ".new", "w") as f:
            f.write("domain fidonet %s %d\n" % (os.path.join(self.dir, "outbound"), ZONE))
            f.write("address %s\n" % self.address)
            f.write('sysname "%s"\nsysop "Sysop"\nlocation "Loopback"\nnodeinfo "TCP,BINKP"\n'
                    % (sysname or "Test " + self.name))
            for sub in ("inbound", "inbound-nonsecure", "temp-inbound"):
                f.write("%s %s\n" % (sub, os.path.join(self.dir, sub)))
            f.write("log %s\nloglevel 10\nconlog 0\ntimeout 20\n" % self.log)
            f.write("pid-file %s\n" % self.pid_file)
            f.write("listen 127.0.0.1:%d\n" % self.port)
            f.write("rescan-delay 1s\ncall-delay 1s\n")
            f.write(extra)
        os.replace(self.cfg + ".new", self.cfg)

    def put_netmail(self, dest_node, body=b"hello"):
        """A netmail packet for 2:5020/dest_node in the outbound (flavour normal)."""
        data = packet(self.number, dest_node, body)
        with open(self.outbound(bso_name(dest_node, "out")), "wb") as f:
            f.write(data)
        return data

    def flags(self):
        return sorted(n for n in os.listdir(self.outbound()) if n.endswith((".bsy", ".csy")))

    def received(self):
        """Contents of every file in both inbounds."""
        found = []
        for sub in ("inbound", "inbound-nonsecure"):
            d = os.path.join(self.dir, sub)
            for n in sorted(os.listdir(d)):
                with open(os.path.join(d, n), "rb") as f:
                    found.append(f.read())
        return found


class Daemon:
    """A running `mavex` process; its output goes to a file beside the log."""

    def __init__(self, mavex, node, args=()):
        self.node = node
        self.out_path = os.path.join(node.dir, "stderr.txt")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen([mavex, *args, node.cfg], stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def wait(self, timeout):
        """The exit status; raises when the process is still running after timeout seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure("mavex still running after %.1f s; log tail: %s"
                          % (timeout, self.node.log_text()[-1500:]))

    def signal(self, sig):
        self.proc.send_signal(sig)

    def output(self):
        self.out.flush()
        with open(self.out_path, encoding="latin-1") as f:
            return f.read()

    def stop(self):
        """Ends the process and everything it started (its own process group)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.out.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise Failure("timed out waiting for " + what)


def wait_for_log(node, text, timeout=15, count=1):
    wait_for(lambda: node.log_text().count(text) >= count, timeout,
             "%r in %s's log; tail: %s" % (text, node.name, node.log_text()[-2000:]))


def wait_listening(port, timeout=10):
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            return False
    wait_for(up, timeout, "a listener on port %d" % port)


def run_cases(cases, **options):
    """The shared case runner, each case in a temporary directory of its own."""
    e2e.run_cases(cases, prefix="mavex-daemon-", **options)


def hooked_node(root, number, body, extra=""):
    """A Node whose configuration loads body as its hook script, strictly."""
    node = Node(root, number, extra=extra)
    path = os.path.join(node.dir, "hooks.pl")
    with open(path, "w") as f:
        f.write(body)
    with open(node.cfg, "a") as f:
        f.write("perl-hooks %s\nperl-strict\n" % path)
    return node
