"""A scripted binkp peer for the end-to-end tests.

It speaks binkp frames over a socket (or a pair of pipe descriptors): it
sends frames whole, split byte by byte or merged into one write, and reads
frames back with a deadline, reassembling them whatever the transport did.
It also builds what the tests need around a mavex process: configuration
files in a temporary directory, the CRAM-MD5 answer, and the way to run
`mavex -i` and the test program's caller session on a socket pair. The
command numbers, frame encoding, checks and the case runner come from
tests/support/e2e.py and are offered here too.

Standard library only; every wait has a timeout.
"""

import hashlib
import hmac
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from e2e import (M_ADR, M_BSY, M_EOB, M_ERR, M_FILE, M_GET, M_GOT, M_NUL, M_OK, M_PWD, M_SKIP,  # noqa: E402,F401
                 NAMES, Cases, Failure, NodeTree, check, command_frame, data_frame, logged, not_logged)


class PeerError(Failure):
    pass


def cram_answer(password, challenge_hex):
    digest = hmac.new(password.encode(), bytes.fromhex(challenge_hex), hashlib.md5).hexdigest()
    return "CRAM-MD5-" + digest


class Frame:
    def __init__(self, is_cmd, body):
        self.is_cmd = is_cmd
        self.body = body

    @property
    def cmd(self):
        return self.body[0] if self.is_cmd and self.body else None

    @property
    def text(self):
        return self.body[1:].decode("latin-1") if self.is_cmd else None

    def __repr__(self):
        if self.is_cmd:
            return "M_%s %r" % (NAMES[self.cmd] if self.cmd < len(NAMES) else self.cmd, self.text)
        return "DATA(%d)" % len(self.body)


class Peer:
    """One end of a binkp session: rfd/wfd are descriptors (the same one for a socket)."""

    def __init__(self, rfd, wfd=None, timeout=10.0):
        self.rfd = rfd
        self.wfd = rfd if wfd is None else wfd
        self.timeout = timeout
        self.buf = b""
        self.seen = []
        self.closed = False
        self.received = bytearray()   # every byte read, in order, for byte-exact checks

    # -- sending --
    def send_raw(self, data, split=False):
        pieces = [data[i:i + 1] for i in range(len(data))] if split else [data]
        for piece in pieces:
            view = memoryview(piece)
            while view:
                _, w, _ = select.select([], [self.wfd], [], self.timeout)
                if not w:
                    raise PeerError("mavex stopped reading")
                n = os.write(self.wfd, view)
                view = view[n:]
            if split:
                time.sleep(0.001)

    def send(self, cmd, text=b"", split=False):
        self.send_raw(command_frame(cmd, text), split=split)

    # -- receiving --
    def _fill(self, need, deadline):
        while len(self.buf) < need:
            left = deadline - time.monotonic()
            if left <= 0:
                raise PeerError("timed out waiting for a frame; seen so far: %r" % self.seen)
            r, _, _ = select.select([self.rfd], [], [], left)
            if not r:
                continue
            try:
                chunk = os.read(self.rfd, 65536)
            except (ConnectionResetError, BrokenPipeError):
                chunk = b""
            if not chunk:
                self.closed = True
                return False
            self.received += chunk
            self.buf += chunk
        return True

    def frame(self, timeout=None):
        """The next frame, or None when mavex closed the connection."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        if not self._fill(2, deadline):
            return None
        n = ((self.buf[0] & 0x7F) << 8) | self.buf[1]
        if not self._fill(2 + n, deadline):
            raise PeerError("connection closed in the middle of a frame")
        f = Frame(bool(self.buf[0] & 0x80), self.buf[2:2 + n])
        self.buf = self.buf[2 + n:]
        self.seen.append(f)
        return f

    def expect(self, cmd, text=None, pattern=None, skip_nul=False):
        """The next command must be cmd (and its text equal text / match pattern)."""
        while True:
            f = self.frame()
            if f is None:
                raise PeerError("closed while expecting M_%s; seen %r" % (NAMES[cmd], self.seen))
            if skip_nul and f.is_cmd and f.cmd == M_NUL and cmd != M_NUL:
                continue
            if not f.is_cmd or f.cmd != cmd:
                raise PeerError("expected M_%s, got %r; seen %r" % (NAMES[cmd], f, self.seen))
            if text is not None and f.text != text:
                raise PeerError("expected M_%s %r, got %r" % (NAMES[cmd], text, f.text))
            if pattern is not None and not re.fullmatch(pattern, f.text):
                raise PeerError("M_%s %r does not match %r" % (NAMES[cmd], f.text, pattern))
            return f

    def drain(self, timeout=None):
        """Every frame until mavex closes; returns them."""
        frames = []
        while True:
            f = self.frame(timeout)
            if f is None:
                return frames
            frames.append(f)

    def greeting(self, sysname="Scripted Peer", version="VER scripted/1.0 binkp/1.1"):
        """Our identification lines, as a caller sends them."""
        return [command_frame(M_NUL, "SYS " + sysname), command_frame(M_NUL, "ZYZ Tester"),
                command_frame(M_NUL, "LOC Nowhere"), command_frame(M_NUL, "NDL 115200,TCP,BINKP"),
                command_frame(M_NUL, "TIME Mon, 1 Jan 2024 00:00:00 +0000"),
                command_frame(M_NUL, version)]


# -- the system under test --

class Node(NodeTree):
    """A temporary mavex installation: spool directories and a configuration."""

    def __init__(self, root, name, address, extra=""):
        self.dir = os.path.join(root, name)
        for sub in ("outbound", "inbound", "inbound-nonsecure", "temp-inbound"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.address = address
        self.log = os.path.join(self.dir, "mavex.log")
        self.cfg = os.path.join(self.dir, "mavex.cfg")
        with open(self.cfg, "w") as f:
            f.write("domain fidonet %s 2\n" % os.path.join(self.dir, "outbound"))
            f.write("address %s\n" % address)
            f.write('sysname "Test %s"\nsysop "Sysop %s"\nlocation "Loc %s"\nnodeinfo "TCP,BINKP"\n'
                    % (name, name, name))
            for sub in ("inbound", "inbound-nonsecure", "temp-inbound"):
                f.write("%s %s\n" % (sub, os.path.join(self.dir, sub)))
            f.write("log %s\nloglevel 10\nconlog 0\ntimeout 8\n" % self.log)
            f.write(extra)


def test_program(mavex):
    """The unit-test program beside mavex, which can also run a caller session."""
    path = os.path.join(os.path.dirname(mavex), "tests", "test_protocol")
    if not os.path.exists(path):
        raise PeerError("missing %s" % path)
    return path


def start_answerer(mavex, node, sock, args=()):
    """`mavex -i` on one end of a socket pair (its standard input and output)."""
    return subprocess.Popen([mavex, "-i", *args, node.cfg], stdin=sock, stdout=sock,
                            stderr=subprocess.PIPE, close_fds=True)


def start_caller(mavex, node, sock, called, no_md5=False):
    """A calling session of node's configuration to the address `called` on sock.

    The test program runs it (its SessionRunner case) on the descriptor named
    in MAVEX_TEST_FD while its own reports go to standard output.
    """
    fd = sock.fileno()
    env = dict(os.environ, MAVEX_TEST_SESSION="call", MAVEX_TEST_CONFIG=node.cfg, MAVEX_TEST_CALLED=called,
               MAVEX_TEST_FD=str(fd))
    if no_md5:
        env["MAVEX_TEST_NO_MD5"] = "1"
    return subprocess.Popen([test_program(mavex), "--gtest_filter=SessionRunner.*"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, pass_fds=(fd,))


def wait(proc, timeout=30):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise PeerError("process did not end: %r %r" % (out, err))
    return proc.returncode, (out or b"").decode("latin-1") + (err or b"").decode("latin-1")


def temp_root():
    return tempfile.TemporaryDirectory(prefix="mavex-binkp-")


def socket_pair():
    """Two connected TCP sockets on the loopback address."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        a = socket.create_connection(listener.getsockname(), timeout=10)
        b, _ = listener.accept()
    a.settimeout(None)
    b.settimeout(None)
    return a, b

