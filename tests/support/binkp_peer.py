"""The scripted binkp peer of the end-to-end tests.

It speaks binkp frames over a socket (or a pair of pipe descriptors): it
sends frames whole, split byte by byte or merged into one write, and reads
frames back with a deadline, reassembling them whatever the transport did.
`Peer.connect` dials a daemon's loopback port; `Peer(fd)` takes a descriptor
the test already holds (one end of a socket pair whose other end is
`mavex -i`). `Peer.log_in` is the caller's login to a mavex answerer, the
one every script uses. Also here: the CRAM-MD5 answer and a loopback socket
pair. The command numbers, frame encoding and checks come from e2e.py
beside this module and are offered here too.

A script reaches this module by putting tests/support on sys.path.
Standard library only; every wait has a timeout.
"""

import hashlib
import hmac
import os
import re
import select
import socket
import time

from e2e import (M_ADR, M_BSY, M_EOB, M_ERR, M_FILE, M_GET, M_GOT, M_NUL, M_OK, M_PWD, M_SKIP,  # noqa: F401
                 NAMES, Failure, check, command_frame, data_frame, logged, not_logged)


CRAM_PREFIX = "OPT CRAM-MD5-"


class PeerError(Failure):
    pass


def cram_answer(password, challenge_hex):
    digest = hmac.new(password.encode(), bytes.fromhex(challenge_hex), hashlib.md5).hexdigest()
    return "CRAM-MD5-" + digest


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
    """One end of a binkp session: rfd/wfd are descriptors (the same one for a socket).

    `sock`, when set, is the socket the peer owns (closed by `close`).
    """

    def __init__(self, rfd, wfd=None, timeout=10.0, sock=None):
        self.rfd = rfd
        self.wfd = rfd if wfd is None else wfd
        self.timeout = timeout
        self.sock = sock
        self.buf = b""
        self.seen = []
        self.closed = False
        self.received = bytearray()   # every byte read, in order, for byte-exact checks

    @classmethod
    def connect(cls, port, timeout=20.0):
        """A caller connected to a daemon listening on the loopback port."""
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        sock.settimeout(None)
        return cls(sock.fileno(), timeout=timeout, sock=sock)

    @classmethod
    def on_socket(cls, sock, timeout=20.0):
        """A peer owning sock, one end of a connected pair."""
        sock.settimeout(None)
        return cls(sock.fileno(), timeout=timeout, sock=sock)

    def close(self):
        if self.sock is not None:
            self.sock.close()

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

    def send_data(self, data):
        self.send_raw(data_frame(data))

    # -- receiving --
    def _fill(self, need, deadline):
        while len(self.buf) < need:
            left = deadline - time.monotonic()
            if left <= 0:
                raise PeerError("timed out waiting for a frame; seen so far: %r" % self.seen[-20:])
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

    def until(self, cmd):
        """Reads frames until command cmd, passing over any other; returns its text."""
        while True:
            f = self.frame()
            if f is None:
                raise PeerError("closed while waiting for M_%s; seen %r" % (NAMES[cmd], self.seen[-8:]))
            if f.is_cmd and f.cmd == cmd:
                return f.text

    def drain(self, timeout=None):
        """Every frame until mavex closes; returns them."""
        frames = []
        while True:
            f = self.frame(timeout)
            if f is None:
                return frames
            frames.append(f)

    def greeting(self, sysname="Scripted Peer", version="VER scripted/1.0 binkp/1.1", nodeinfo="115200,TCP,BINKP"):
        """Our identification lines, as a caller sends them."""
        return [command_frame(M_NUL, "SYS " + sysname), command_frame(M_NUL, "ZYZ Tester"),
                command_frame(M_NUL, "LOC Nowhere"), command_frame(M_NUL, "NDL " + nodeinfo),
                command_frame(M_NUL, "TIME Mon, 1 Jan 2024 00:00:00 +0000"),
                command_frame(M_NUL, version)]

    def greet(self, address, sysname="Peer", password="-"):
        """Identification, address and password (None: not yet) of a binkp/1.0 caller.

        Each frame goes in a write of its own; a binkp/1.0 session has one batch.
        """
        frames = self.greeting(sysname, version="VER loadpeer/1.0 binkp/1.0", nodeinfo="TCP,BINKP")
        frames.append(command_frame(M_ADR, address))
        if password is not None:
            frames.append(command_frame(M_PWD, password))
        for f in frames:
            self.send_raw(f)

    def read_greeting(self, through_adr=True):
        """Reads the greeting of the mavex answerer; returns its CRAM challenge (hex text, None when it sent none).

        Through its M_ADR; with through_adr=False only its first frame, which must be the challenge (an answerer
        whose script defines on_handshake sends its addresses only after ours). Raises PeerError when mavex
        closes first.
        """
        if not through_adr:
            f = self.frame()
            if f is None:
                raise PeerError("mavex closed before its challenge")
            check(f.is_cmd and f.cmd == M_NUL and f.text.startswith(CRAM_PREFIX), "no challenge first: %r" % f)
            return f.text[len(CRAM_PREFIX):]
        challenge = None
        while True:
            f = self.frame()
            if f is None:
                raise PeerError("mavex closed before its M_ADR: %r" % self.seen[-20:])
            if f.is_cmd and f.cmd == M_NUL and f.text.startswith(CRAM_PREFIX):
                challenge = f.text[len(CRAM_PREFIX):]
            if f.is_cmd and f.cmd == M_ADR:
                return challenge

    def log_in(self, addresses, password, options=None, version=None, through_adr=True, until=(M_OK, M_ERR, M_BSY)):
        """Logs in to the mavex answerer as a binkp/1.1 caller with a CRAM-MD5 password.

        Reads its greeting (read_greeting; a challenge is required), then sends ours in one write (VER `version`
        when given), M_ADR with " " and `addresses`, "OPT `options`" when given, and M_PWD with the CRAM answer
        for `password`. Returns the frames mavex sends after that, up to and with the first whose command is in
        `until`; without one when mavex closed the connection.
        """
        challenge = self.read_greeting(through_adr)
        check(challenge is not None, "no CRAM challenge")
        frames = self.greeting() if version is None else self.greeting(version=version)
        frames.append(command_frame(M_ADR, " " + addresses))
        if options:
            frames.append(command_frame(M_NUL, "OPT " + options))
        frames.append(command_frame(M_PWD, cram_answer(password, challenge)))
        self.send_raw(b"".join(frames))
        answer = []
        while True:
            f = self.frame()
            if f is None:
                return answer
            answer.append(f)
            if f.is_cmd and f.cmd in until:
                return answer

    def system_name(self):
        """The text of the first "SYS " line seen, or None."""
        for f in self.seen:
            if f.is_cmd and f.cmd == M_NUL and f.text.startswith("SYS "):
                return f.text[4:]
        return None
