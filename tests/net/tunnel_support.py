"""What the tunnel tests share: real proxies and SOCKS servers started on
loopback ports with private configuration files, a scripted HTTP proxy
(plain CONNECT, NTLM with a fixed challenge, a fixed refusal, or an NTLM
challenge whose announced body never comes), and one
call from node a through the tunnel to node b, checked by the packet that
arrives at b.

Standard library only; every wait is bounded.
"""

import base64
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, Failure, Node, bso_name, check, free_port, wait_listening  # noqa: E402,F401
import e2e  # noqa: E402
import ntlm_reference  # noqa: E402

PASSWORD = "shared-pw"
SECRET = "Tunnel-s3cret"  # the proxy and SOCKS password of every test
CHALLENGE = bytes.fromhex("0123456789abcdef")


def need(program, package):
    """The path of a counterpart's program, or the script ends as skipped."""
    path = shutil.which(program) or (program if os.path.exists(program) else None)
    if not path:
        e2e.skip("%s not installed (Debian package %s)" % (program, package))
    return path


class Counterpart:
    """A real server in its own process group, output kept beside its config."""

    def __init__(self, argv, port, root, name):
        self.name = name
        self.out_path = os.path.join(root, name + ".out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT,
                                     start_new_session=True, cwd=root)
        try:
            wait_listening(port, 15)
        except Failure:
            self.stop()
            e2e.skip("%s did not start listening on 127.0.0.1:%d here: %s" % (name, port, self.output()[-600:]))

    def output(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.out_path, encoding="latin-1") as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait()
        self.out.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def read_try(node, number):
    path = node.outbound(bso_name(number, "try"))
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    good, failed, length = struct.unpack("<HHB", data[:5])
    return good, failed, data[5:5 + length].decode("latin-1")


def node_line(other, hosts=None):
    return "node %s %s %s\n" % (other.address, hosts or "127.0.0.1:%d" % other.port, PASSWORD)


def call_through(mavex, root, setting, name="", expect_arrival=True, timeout=40):
    """Node a calls node b once (`mavex -p`) with the tunnel setting; returns (a, b).

    With expect_arrival the packet must reach b's inbound, else it must stay
    in a's outbound. Either way no credential may show in a's log, its
    output or its configuration dump (`-d`).
    """
    a = Node(root, 1, name="a" + name)
    b = Node(root, 2, name="b" + name)
    a.write_config(node_line(b) + setting + "try 5\n")
    b.write_config(node_line(a))
    body = b"through the tunnel " + name.encode()
    with Daemon(mavex, b):
        wait_listening(b.port)
        data = a.put_netmail(2, body)
        with Daemon(mavex, a, ["-p"]) as d:
            rc = d.wait(timeout)
            output = d.output()
    log = a.log_text()
    check(rc == 0, "%r: status %d; log tail: %s" % (setting, rc, log[-1500:]))
    arrived = data in b.received()
    if expect_arrival:
        check(arrived, "%r: the packet never arrived; log tail: %s" % (setting, log[-2500:]))
        check("done (to %s, OK" % b.address in log, "%r: no successful session" % setting)
    else:
        check(not arrived, "%r: the packet arrived" % setting)
        check(os.path.exists(a.outbound(bso_name(2, "out"))), "%r: the mail was lost" % setting)
    dump = subprocess.run([mavex, "-d", a.cfg], capture_output=True, timeout=30)
    for where, text in (("log", log), ("output", output), ("-d dump", dump.stdout.decode("latin-1") +
                                                              dump.stderr.decode("latin-1"))):
        check(SECRET not in text, "%r: the password shows in the %s" % (setting, where))
        basic = base64.b64encode(("joe:" + SECRET).encode()).decode()
        check(basic not in text, "%r: the basic credentials show in the %s" % (setting, where))
    check(a.flags() == [], "%r: flags left %r" % (setting, a.flags()))
    return a, b


def _relay(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def _read_header(conn):
    data = b""
    conn.settimeout(15)
    while not data.endswith(b"\r\n\r\n") and len(data) < 8192:
        c = conn.recv(1)
        if not c:
            break
        data += c
    return data.decode("latin-1")


def _auth_value(header, scheme):
    for line in header.split("\r\n"):
        prefix = "Proxy-Authorization: %s " % scheme
        if line.startswith(prefix):
            return line[len(prefix):]
    return None


class ScriptedProxy:
    """An HTTP CONNECT proxy on a loopback port, run in threads.

    mode "plain" opens every tunnel; "ntlm" demands NTLM with the fixed
    challenge: the Type-1 message must be exactly `type1`, and the Type-3
    message must carry the LM and NT responses of `password` (computed by
    ntlm_reference), else the request is refused; "refuse" answers every
    request with `refusal`; "stall" answers with an NTLM challenge that
    announces a body of 100 bytes, sends a few of them and falls silent
    until close(). Problems found are kept in `problems`, each request in
    `requests`.
    """

    def __init__(self, mode, type1=None, password=None, refusal="HTTP/1.0 403 Forbidden\r\n\r\n"):
        self.mode, self.type1, self.password, self.refusal = mode, type1, password, refusal
        self.problems, self.requests = [], []
        self.closing = threading.Event()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _target(self, header):
        first = header.split("\r\n", 1)[0].split(" ")
        host, port = first[1].rsplit(":", 1)
        return host, int(port)

    def _check_ntlm(self, conn, header):
        value = _auth_value(header, "NTLM")
        if value is None or base64.b64decode(value) != self.type1:
            self.problems.append("Type-1 differs: %r" % value)
            return False
        type2 = b"NTLMSSP\0" + struct.pack("<I", 2) + b"\0" * 12 + CHALLENGE + b"\0" * 8
        body = b"<html>NTLM needed</html>"
        conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM %s\r\n"
                      "Content-Length: %d\r\n\r\n" % (base64.b64encode(type2).decode(), len(body))).encode() + body)
        second = _read_header(conn)
        self.requests.append(second)
        value = _auth_value(second, "NTLM")
        if value is None:
            self.problems.append("no Type-3 in %r" % second)
            return False
        t3 = base64.b64decode(value)
        lm_len, _, lm_at = struct.unpack("<HHH", t3[12:18])
        nt_len, _, nt_at = struct.unpack("<HHH", t3[20:26])
        want_lm = ntlm_reference.lm_response(self.password, CHALLENGE)
        want_nt = ntlm_reference.nt_response(self.password, CHALLENGE)
        if (t3[:12] != b"NTLMSSP\0\3\0\0\0" or t3[lm_at:lm_at + lm_len] != want_lm
                or t3[nt_at:nt_at + nt_len] != want_nt):
            self.problems.append("Type-3 responses differ")
            return False
        if second.split("\r\n", 1)[0] != header.split("\r\n", 1)[0]:
            self.problems.append("second request for another target: %r" % second)
            return False
        return True

    def _handle(self, conn):
        try:
            header = _read_header(conn)
            if not header:  # a caller that hung up without a request
                conn.close()
                return
            self.requests.append(header)
            if self.mode == "stall":
                conn.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM "
                             + base64.b64encode(b"NTLMSSP\0\2\0\0\0" + b"\0" * 12 + CHALLENGE + b"\0" * 8)
                             + b"\r\nContent-Length: 100\r\n\r\n<html>")
                self.closing.wait(120)
                conn.close()
                return
            if self.mode == "refuse" or (self.mode == "ntlm" and not self._check_ntlm(conn, header)):
                conn.sendall(self.refusal.encode())
                conn.close()
                return
            upstream = socket.create_connection(self._target(header), timeout=10)
            upstream.settimeout(None)
            conn.settimeout(None)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            threading.Thread(target=_relay, args=(upstream, conn), daemon=True).start()
            _relay(conn, upstream)
        except (OSError, ValueError, IndexError) as e:
            self.problems.append("proxy: %s" % e)
            conn.close()

    def close(self):
        self.closing.set()
        self.sock.close()
