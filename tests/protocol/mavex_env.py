"""Shared fixture of the protocol tests: mavex installations and sessions.

`Node` is a temporary mavex installation (spool directories, configuration,
log); `start_answerer` runs `mavex -i` on one end of a socket pair and
`start_caller` the test program's calling session on the other. A `Site` is
a node tree for the file-transfer tests (also a files folder and a filebox
root); `pair` makes the answering site A (2:5020/1) and the calling site B
(2:5020/2), each listing the other with a password, and `run_session` runs
a whole session between them. `ScriptedCaller` logs the scripted binkp peer
(tests/support/binkp_peer.py) into `mavex -i` so a test can offer and
receive files frame by frame. Also: files with fixed contents and times,
type-2+ packets, and tree snapshots.

Standard library only; every wait has a timeout.
"""

import glob
import hashlib
import os
import pwd
import random
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from binkp_peer import (M_ADR, M_BSY, M_EOB, M_ERR, M_FILE, M_GET, M_GOT, M_NUL, M_OK, M_PWD,  # noqa: E402,F401
                        M_SKIP, NAMES, Peer, PeerError, check, command_frame, cram_answer, data_frame, logged,
                        not_logged, socket_pair)
import e2e  # noqa: E402
from e2e import NodeTree, skip  # noqa: E402,F401

A_ADDR = "2:5020/1@fidonet"
B_ADDR = "2:5020/2@fidonet"
A_HEX = "139c0001"          # BSO base name of 2:5020/1
B_HEX = "139c0002"          # BSO base name of 2:5020/2
A_BOX = "024SS001.00"       # short filebox name of 2:5020/1
B_BOX = "2.5020.2.0"        # long filebox name of 2:5020/2
PASSWORD = "transfer-pw"
FILE_TIME = 1600000000      # even, so the lowest-bit tolerance cannot hide an error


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


# -- sites --

class Site(Node):
    """A mavex node tree; `peer` is the other site's address (for its node line)."""

    def __init__(self, root, name, address, extra=""):
        super().__init__(root, name, address, extra)
        for sub in ("files", "boxes"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.inbound = os.path.join(self.dir, "inbound")
        self.inbound_nonsecure = os.path.join(self.dir, "inbound-nonsecure")
        self.temp_inbound = os.path.join(self.dir, "temp-inbound")
        self.files = os.path.join(self.dir, "files")
        self.boxes = os.path.join(self.dir, "boxes")

    def add(self, text):
        """Appends configuration lines (a later scalar line wins)."""
        with open(self.cfg, "a") as f:
            f.write(text if text.endswith("\n") else text + "\n")

    def spool_under(self, folder):
        """Moves the inbounds and the temporary inbound into folder (a small disk, a mount)."""
        self.inbound = os.path.join(folder, "inbound")
        self.inbound_nonsecure = os.path.join(folder, "inbound-nonsecure")
        self.temp_inbound = os.path.join(folder, "temp-inbound")
        for d in (self.inbound, self.inbound_nonsecure, self.temp_inbound):
            os.makedirs(d, exist_ok=True)
        self.add("inbound %s\ninbound-nonsecure %s\ntemp-inbound %s\n"
                 % (self.inbound, self.inbound_nonsecure, self.temp_inbound))

    def file(self, *parts):
        return os.path.join(self.files, *parts)

    def box(self, name):
        path = os.path.join(self.boxes, name)
        os.makedirs(path, exist_ok=True)
        return path

    def partials(self):
        """Names of the partial pairs' files in the temporary inbound."""
        return sorted(n for n in os.listdir(self.temp_inbound) if n.endswith((".hr", ".dt")))


def pair(root, a_extra="", b_extra="", a_node_opts="", b_node_opts="", password=PASSWORD):
    """Site A (answers) and site B (calls), each with a node line for the other.

    a_node_opts are options of A's line for B (how A treats B), b_node_opts
    those of B's line for A.
    """
    os.makedirs(root, exist_ok=True)
    a = Site(root, "a", A_ADDR, "node %s 127.0.0.1 %s %s\nfilebox %s\n"
             % (B_ADDR, password, a_node_opts, os.path.join(root, "a", "boxes")) + a_extra)
    b = Site(root, "b", B_ADDR, "node %s 127.0.0.1 %s %s\nfilebox %s\n"
             % (A_ADDR, password, b_node_opts, os.path.join(root, "b", "boxes")) + b_extra)
    return a, b


class Result:
    def __init__(self, rc_a, rc_b, a, b, out_a, out_b):
        self.rc_a = rc_a
        self.rc_b = rc_b
        self.log_a = a.log_text() + out_a
        self.log_b = b.log_text() + out_b

    def both_ok(self):
        check(self.rc_a == 0, "answerer status %s; log tail %r" % (self.rc_a, self.log_a[-1500:]))
        check(self.rc_b == 0, "caller status %s; log tail %r" % (self.rc_b, self.log_b[-1500:]))
        logged(self.log_a, "done (from %s, OK" % B_ADDR)
        logged(self.log_b, "done (to %s, OK" % A_ADDR)


def start_session(mavex, a, b, answerer_args=()):
    """Starts both sides; returns (answerer, caller) processes."""
    s1, s2 = socket_pair()
    answerer = start_answerer(mavex, a, s1, ["-a", "127.0.0.1", *answerer_args])
    caller = start_caller(mavex, b, s2, A_ADDR)
    s1.close()
    s2.close()
    return answerer, caller


def finish(proc, timeout=60):
    """Waits for a process; (status, its output). A hung process is killed and reported."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        raise PeerError("process %d did not end within %d s: %r" % (proc.pid, timeout, (out or b"")[-2000:]))
    return proc.returncode, (out or b"").decode("latin-1") + (err or b"").decode("latin-1")


def wait(proc, timeout=30):
    return finish(proc, timeout)


def run_session(mavex, a, b, timeout=60, answerer_args=()):
    answerer, caller = start_session(mavex, a, b, answerer_args)
    try:
        rc_a, out_a = finish(answerer, timeout)
    finally:
        rc_b, out_b = finish(caller, timeout)
    return Result(rc_a, rc_b, a, b, out_a, out_b)


def kill_when(procs, victim, condition, timeout=30):
    """Polls condition(); when it holds, kill -9 the victim. Fails when it never holds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            os.kill(victim.pid, signal.SIGKILL)
            return
        if all(p.poll() is not None for p in procs):
            break
        time.sleep(0.005)
    for p in procs:
        if p.poll() is None:
            p.kill()
    raise PeerError("the moment to kill never came")


def wait_for(condition, timeout=10, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise PeerError("timed out waiting for %s" % what)


# -- files --

def content(size, seed):
    """Fixed pseudo-random bytes, different per seed."""
    rnd = random.Random(seed)
    return rnd.getrandbits(8 * size).to_bytes(size, "little") if size else b""


def make_file(path, data, mtime=FILE_TIME):
    if isinstance(data, int):
        data = content(data, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))
    return data


def read(path):
    with open(path, "rb") as f:
        return f.read()


def digest(data):
    return hashlib.sha256(data).hexdigest()


def mtime(path):
    return int(os.stat(path).st_mtime)


def data_file(site):
    """The one partial data file in the site's temp-inbound, or None."""
    found = glob.glob(os.path.join(site.temp_inbound, "*.dt"))
    return found[0] if len(found) == 1 else None


def first_part_sent(c, site, name, payload, part):
    """Offers the file at 0 and sends its first `part` bytes: the partial's data file once they are in it."""
    c.offer(name, len(payload), FILE_TIME)
    c.data(payload[:part])
    wait_for(lambda: data_file(site) is not None and os.path.getsize(data_file(site)) == part,
             what="%d bytes of %s in the partial" % (part, name))
    return data_file(site)


def unprivileged():
    """uid to run mavex as, or None when the test cannot change users (not root)."""
    if os.geteuid() != 0:
        return None
    try:
        return pwd.getpwnam("nobody").pw_uid
    except KeyError:
        return 65534


def hand_over(top, uid):
    """Gives everything below top, top included, to uid."""
    for d, dirs, files in os.walk(top):
        for n in [d] + [os.path.join(d, x) for x in dirs + files]:
            os.chown(n, uid, uid)


def tree(top):
    """{relative path: bytes} of every regular file under top."""
    found = {}
    for d, _, names in os.walk(top):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                found[os.path.relpath(p, top)] = read(p)
    return found


def flo(path, lines, mtime_=None):
    with open(path, "w") as f:
        f.write("".join(line + "\r\n" for line in lines))
    if mtime_ is not None:
        os.utime(path, (mtime_, mtime_))


def flo_lines(path):
    with open(path, "rb") as f:
        return [line.rstrip(b"\r\n").decode("latin-1") for line in f.read().splitlines() if line.strip()]


# -- packets --

def packet(orig, dest, text, subject="transfer test", password=b"", to_name="Sysop B", from_name="Sysop A"):
    """A type-2+ packet (58-byte header) holding one netmail message.

    orig and dest are (zone, net, node, point).
    """
    oz, onet, onode, opoint = orig
    dz, dnet, dnode, dpoint = dest
    header = struct.pack("<12H", onode, dnode, 2024, 0, 15, 12, 30, 0, 0, 2, onet, dnet)
    header += bytes([0xFE, 0x01]) + password.ljust(8, b"\0")[:8]
    header += struct.pack("<HHH", oz, dz, 0)
    header += struct.pack(">H", 0x0001)          # capability validation copy (byte-swapped)
    header += bytes([0x00, 0x01])
    header += struct.pack("<HHHHH", 0x0001, oz, dz, opoint, dpoint)
    header += b"\0\0\0\0"
    assert len(header) == 58
    body = "\x01INTL %d:%d/%d %d:%d/%d\r\x01MSGID: %d:%d/%d.%d 1234abcd\r%s\r" % (
        dz, dnet, dnode, oz, onet, onode, oz, onet, onode, opoint, text)
    message = struct.pack("<7H", 2, onode, dnode, onet, dnet, 0x0001, 0)
    message += b"15 Dec 24  12:30:00\0"
    message += to_name.encode() + b"\0" + from_name.encode() + b"\0" + subject.encode() + b"\0"
    message += body.encode("latin-1") + b"\0"
    return header + message + b"\0\0"


A_4D = (2, 5020, 1, 0)
B_4D = (2, 5020, 2, 0)


# -- a scripted peer logged into mavex -i --

class ScriptedCaller:
    """A scripted caller (2:5020/2) logged into `mavex -i` of the site given.

    The site's configuration needs a node line for B_ADDR with PASSWORD; the
    peer answers the CRAM-MD5 challenge. `akas` are further addresses it
    presents. `user` runs mavex as that uid
    (the site's tree is handed to it first).
    """

    def __init__(self, mavex, site, options="", version="binkp/1.1", user=None, timeout=15.0, akas=()):
        self.site = site
        self.akas = akas    # addresses presented after B_ADDR
        ours, theirs = socket_pair()
        kwargs = {}
        if user is not None:
            kwargs = dict(user=user, group=user)
        self.proc = subprocess.Popen([mavex, "-i", "-a", "127.0.0.1", site.cfg], stdin=ours, stdout=ours,
                                     stderr=subprocess.PIPE, close_fds=True, **kwargs)
        ours.close()
        self.sock = theirs
        self.peer = Peer(theirs.fileno(), timeout=timeout)
        self.options = options
        self.version = version
        self.remote_options = ""
        self.incoming = []

    def login(self):
        answer = self.peer.log_in(" ".join((B_ADDR,) + tuple(self.akas)), PASSWORD, options=self.options,
                                  version="VER scripted/1.0 " + self.version)
        check(answer, "mavex closed the connection; seen %r" % self.peer.seen[-20:])
        for f in answer:
            self._take(f)
            if f.is_cmd and f.cmd == M_NUL and f.text.startswith("OPT "):
                self.remote_options = f.text
            elif f.is_cmd and f.cmd != M_NUL:
                check(f.cmd == M_OK, "expected M_OK, got %r" % f)
        check(answer[-1].cmd == M_OK, "expected M_OK, got %r" % answer[-1])
        check(answer[-1].text == "secure", "session not secure: %r" % answer[-1].text)
        return self

    def _take(self, f):
        """Records a data frame or an M_FILE announcement."""
        if not f.is_cmd:
            check(self.incoming, "data frame without a file")
            self.incoming[-1]["data"] += f.body
            self.incoming[-1]["blocks"].append(len(f.body))
        elif f.cmd == M_FILE:
            words = f.text.split(" ")
            # A new offer of a name replaces an offer that carried no data (NR, re-request).
            self.incoming = [g for g in self.incoming if g["name"] != words[0] or g["data"]]
            self.incoming.append({"name": words[0], "size": int(words[1]), "time": int(words[2]),
                                  "offset": int(words[3]), "options": words[4:], "data": b"", "blocks": []})

    def frame(self, timeout=None):
        """Next command frame, M_NUL notes other than OPT skipped; data frames are recorded."""
        while True:
            f = self.peer.frame(timeout)
            check(f is not None, "mavex closed the connection; seen %r" % self.peer.seen[-20:])
            self._take(f)
            if not f.is_cmd or (f.cmd == M_NUL and not f.text.startswith("OPT ")):
                continue
            return f

    def expect(self, cmd, text=None):
        f = self.frame()
        check(f.cmd == cmd, "expected M_%s %r, got %r" % (NAMES[cmd], text, f))
        if text is not None:
            check(f.text == text, "expected M_%s %r, got %r" % (NAMES[cmd], text, f.text))
        return f

    def send(self, cmd, text=b""):
        self.peer.send(cmd, text)

    def offer(self, name, size, time_, offset=0):
        self.send(M_FILE, "%s %d %d %s" % (name, size, time_, offset))

    def data(self, payload, block=4096):
        frames = b"".join(data_frame(payload[i:i + block]) for i in range(0, len(payload), block))
        self.peer.send_raw(frames if payload else data_frame(b""))

    def send_file(self, name, payload, time_=FILE_TIME):
        """Offers at offset 0 and sends the whole file; returns mavex's answer frame."""
        self.offer(name, len(payload), time_)
        self.data(payload)
        return self.frame()

    def receive_files(self, count, timeout=30):
        """Reads frames until count announced files have all their bytes; returns them.

        Only data frames and M_FILE may arrive meanwhile.
        """
        deadline = time.monotonic() + timeout
        while True:
            live = [f for f in self.incoming if f["offset"] >= 0]
            # An empty file is complete with its empty data frame.
            if len(live) >= count and all(len(f["data"]) + f["offset"] >= f["size"] and (f["size"] or f["blocks"])
                                          for f in live):
                return live
            left = deadline - time.monotonic()
            check(left > 0, "files did not arrive: %r" % [(f["name"], f["size"], len(f["data"])) for f in live])
            f = self.peer.frame(timeout=left)
            check(f is not None, "mavex closed the connection while sending")
            self._take(f)
            check(not f.is_cmd or f.cmd in (M_FILE, M_NUL), "unexpected %r while receiving" % f)

    def end(self, timeout=30):
        """Both sides' M_EOB, batch after batch, until mavex closes; (status, log)."""
        self.send(M_EOB)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            f = self.peer.frame(timeout=max(0.1, deadline - time.monotonic()))
            if f is None:
                break
            if f.is_cmd and f.cmd == M_EOB:
                self.send(M_EOB)
        return self.close(timeout)

    def close(self, timeout=30):
        self.sock.close()
        rc, out = finish(self.proc, timeout)
        return rc, self.site.log_text() + out

    def kill(self):
        self.proc.kill()
        self.proc.communicate()
        self.sock.close()


def run_cases(cases, **options):
    """The shared case runner, each case in a temporary directory of its own."""
    e2e.run_cases(cases, prefix="mavex-binkp-", **options)
