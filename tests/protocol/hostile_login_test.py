"""Hostile handshakes: frames out of their stage, address floods, peers that
never log in, and the caller's refusals, against real mavex processes and
the scripted binkp peer.

Usage: python3 hostile_login_test.py <path-to-mavex>
"""

import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "net"))
from mavex_env import (M_ADR, M_BSY, M_EOB, M_ERR, M_FILE, M_NUL, M_OK, M_PWD, Node, Peer, PeerError,  # noqa: E402
                       check, command_frame, data_frame, logged, not_logged, run_cases, socket_pair,
                       start_answerer, start_caller, wait)
import daemon_support as ds  # noqa: E402
import e2e  # noqa: E402

MAVEX = sys.argv[1]
ANSWERER = "2:5020/1@fidonet"
CALLER = "2:5020/2@fidonet"      # no node line: an unprotected address
PROTECTED = "2:5020/3@fidonet"   # a node with a password and mail waiting
PROTECTED_HEX = "139c0003"
PASSWORD = "s3cret"


class Answering:
    """mavex -i with a protected node that has netmail waiting; the scripted peer calls it."""

    def __init__(self, root, extra=""):
        self.node = Node(root, "a", ANSWERER, "node %s 127.0.0.1 %s\n" % (PROTECTED, PASSWORD) + extra)
        self.mail = self.node.outbound(PROTECTED_HEX + ".out")
        with open(self.mail, "wb") as f:
            f.write(b"netmail for the protected node only")
        ours, theirs = socket_pair()
        self.proc = start_answerer(MAVEX, self.node, ours, ["-a", "127.0.0.1"])
        ours.close()
        self.sock = theirs
        self.peer = Peer(theirs.fileno())

    def greeting(self):
        """Reads mavex's greeting up to its M_ADR; returns the CRAM challenge."""
        return self.peer.read_greeting()

    def send(self, frames):
        self.peer.send_raw(b"".join(self.peer.greeting()) + b"".join(frames))

    def finish(self):
        self.sock.close()
        rc, _ = wait(self.proc)
        return rc, self.node.log_text()

    def spool_files(self):
        """Every file below the inbounds and the temporary inbound."""
        found = []
        for sub in ("inbound", "inbound-nonsecure", "temp-inbound"):
            for d, _, names in os.walk(os.path.join(self.node.dir, sub)):
                found += [os.path.join(d, n) for n in names]
        return found


def until(peer, cmd):
    """Reads past every other frame to the next command cmd; returns it."""
    while True:
        f = peer.frame()
        check(f is not None, "closed before command %d; seen %r" % (cmd, peer.seen[-8:]))
        if f.is_cmd and f.cmd == cmd:
            return f


def refused_with(peer, reason):
    """Frames until mavex closes: M_ERR reason must be among them, and no M_OK or M_FILE."""
    frames = peer.drain()
    commands = [(f.cmd, f.text) for f in frames if f.is_cmd]
    check((M_ERR, reason) in commands, "no M_ERR %r; got %r" % (reason, frames))
    check(all(c not in (M_OK, M_FILE) for c, _ in commands), "mavex went on after the refusal: %r" % frames)
    check(not any(not f.is_cmd for f in frames), "mavex sent file data: %r" % frames)


# -- the addresses a session serves --

def addresses_the_login_did_not_cover_never_join_the_session(root):
    """A second M_ADR, or M_PWD before any M_ADR, ends the session with M_ERR."""
    cases = [
        # (name, frames after the greeting, logged in then, frames after M_OK, reason, result line)
        ("second_adr_after_a_plain_login",
         [command_frame(M_ADR, " " + CALLER), command_frame(M_PWD, "-")], True,
         [command_frame(M_ADR, " " + PROTECTED)], "M_ADR received twice", "done (from %s, failed" % CALLER),
        ("second_adr_before_the_password",
         [command_frame(M_ADR, " " + CALLER), command_frame(M_ADR, " " + PROTECTED), command_frame(M_PWD, "-")],
         False, [], "M_ADR received twice", "done (from %s, failed" % CALLER),
        ("password_before_the_addresses",
         [command_frame(M_PWD, "-"), command_frame(M_ADR, " " + PROTECTED)], False, [], "M_PWD before M_ADR",
         "done (?, failed"),
    ]
    for name, first, logs_in, then, reason, result in cases:
        sub = os.path.join(root, name)
        os.makedirs(sub)
        s = Answering(sub)
        s.greeting()
        s.send(first)
        try:
            if logs_in:
                s.peer.expect(M_OK, "non-secure", skip_nul=True)
                s.peer.send_raw(b"".join(then))
            refused_with(s.peer, reason)
            _, log = s.finish()
            logged(log, "frame out of order (%s), session ended" % reason)
            logged(log, result)
            not_logged(log, "addr: %s" % PROTECTED)
            check(os.path.exists(s.mail), "the protected node's mail left the outbound")
            check(not os.path.exists(s.node.outbound(PROTECTED_HEX + ".bsy")), "busy flag left")
        except Exception as e:
            raise AssertionError("%s: %s" % (name, e))


# -- no file data before the login --

def answerer_takes_no_file_before_the_password_is_judged(root):
    data = b"x" * 3000
    offer = command_frame(M_FILE, "evil.bin 3000 1600000000 0")
    cases = [
        ("data_before_any_address", [data_frame(data)], "data frame before login"),
        ("offer_before_any_address", [offer, data_frame(data)], "M_FILE before login"),
        ("offer_before_the_password", [command_frame(M_ADR, " " + PROTECTED), offer, data_frame(data)],
         "M_FILE before login"),
        ("data_before_the_password", [command_frame(M_ADR, " " + CALLER), data_frame(data)],
         "data frame before login"),
    ]
    for name, frames, reason in cases:
        sub = os.path.join(root, name)
        os.makedirs(sub)
        s = Answering(sub)
        s.greeting()
        s.send(frames)
        try:
            refused_with(s.peer, reason)
            _, log = s.finish()
            logged(log, ", failed, S/R: 0/0 (0/0 bytes))")
            logged(log, "frame out of order (%s), session ended" % reason)
            check(s.spool_files() == [], "files written: %r" % s.spool_files())
        except Exception as e:
            raise AssertionError("%s: %s" % (name, e))


class HostileAnswerer:
    """The scripted peer answers a calling session of mavex (site b, calling ANSWERER)."""

    def __init__(self, root, node_options=""):
        self.node = Node(root, "b", CALLER, "node %s 127.0.0.1 %s %s\n" % (ANSWERER, PASSWORD, node_options))
        ours, theirs = socket_pair()
        self.proc = start_caller(MAVEX, self.node, ours, ANSWERER)
        ours.close()
        self.sock = theirs
        self.peer = Peer(theirs.fileno())

    def greeting(self, options=None):
        frames = []
        if options:
            frames.append(command_frame(M_NUL, options))
        frames += self.peer.greeting()
        return frames

    def finish(self):
        self.sock.close()
        rc, out = wait(self.proc)
        return rc, self.node.log_text() + out

    def spool_files(self):
        found = []
        for sub in ("inbound", "inbound-nonsecure", "temp-inbound"):
            for d, _, names in os.walk(os.path.join(self.node.dir, sub)):
                found += [os.path.join(d, n) for n in names]
        return found


def caller_takes_no_file_before_the_answerers_m_ok(root):
    data = b"y" * 2000
    offer = command_frame(M_FILE, "evil.pkt 2000 1600000000 0")
    adr = command_frame(M_ADR, " " + ANSWERER)
    cases = [
        # (name, frames after the greeting, wait for our M_PWD first, reason)
        ("offer_after_the_password_before_m_ok", [offer, data_frame(data)], True, "M_FILE before login"),
        ("data_after_the_password_before_m_ok", [data_frame(data)], True, "data frame before login"),
        ("offer_with_the_addresses", [adr, offer, data_frame(data)], False, "M_FILE before login"),
        ("m_ok_before_the_addresses", [command_frame(M_OK, "secure"), offer, data_frame(data)], False,
         "M_OK before M_ADR"),
    ]
    for name, frames, after_pwd, reason in cases:
        sub = os.path.join(root, name)
        os.makedirs(sub)
        h = HostileAnswerer(sub)
        if after_pwd:
            h.peer.send_raw(b"".join(h.greeting()) + adr)
            check(until(h.peer, M_PWD).text == PASSWORD, "the caller's password")
            h.peer.send_raw(b"".join(frames))
        else:
            h.peer.send_raw(b"".join(h.greeting() + frames))
        try:
            frames_seen = h.peer.drain()
            check(any(f.is_cmd and f.cmd == M_ERR and f.text == reason for f in frames_seen),
                  "no M_ERR %r; got %r" % (reason, h.peer.seen))
            check(not any(f.is_cmd and f.cmd == M_EOB for f in h.peer.seen), "the caller went on: %r" % h.peer.seen)
            rc, log = h.finish()
            check(rc != 0, "the session succeeded")
            logged(log, "frame out of order (%s), session ended" % reason)
            check(h.spool_files() == [], "files written: %r" % h.spool_files())
        except Exception as e:
            raise AssertionError("%s: %s" % (name, e))


def caller_that_requires_cram_tells_an_answerer_without_it(root):
    h = HostileAnswerer(root, "-md")
    h.peer.send_raw(b"".join(h.greeting()) + command_frame(M_ADR, " " + ANSWERER))
    check(until(h.peer, M_ERR).text == "You must support CRAM authentication", "M_ERR text: %r" % h.peer.seen[-1])
    check(h.peer.drain() == [], "frames after the M_ERR: %r" % h.peer.seen)
    rc, log = h.finish()
    check(rc != 0, "the session succeeded")
    logged(log, "CRAM-MD5 is not supported by remote")
    not_logged(log, "send message PWD")


# -- a peer that never logs in --

def a_peer_that_never_logs_in_is_ended_although_it_keeps_talking(root):
    s = Answering(root, "timeout 2\n")
    s.greeting()
    started = time.monotonic()
    s.send([command_frame(M_ADR, " " + PROTECTED)])
    flag = s.node.outbound(PROTECTED_HEX + ".bsy")
    ended = None
    flag_held = False
    # One frame every half second: well inside the time-out, for ever.
    while time.monotonic() - started < 15 and not s.peer.closed:
        try:
            s.peer.send(M_NUL, "MSG still here")
        except (OSError, PeerError):
            break
        try:
            f = s.peer.frame(timeout=0.5)
        except PeerError:
            f = False     # nothing within half a second
        if f is None:
            break
        if f and f.is_cmd and f.cmd == M_ERR and ended is None:
            ended = time.monotonic() - started
        if ended is None and os.path.exists(flag):
            flag_held = True
    check(flag_held, "the flag of the address presented was not taken")
    check(ended is not None, "no M_ERR; seen %r" % s.peer.seen[-5:])
    check(any(f.is_cmd and f.cmd == M_ERR and f.text == "Login timeout" for f in s.peer.seen),
          "no M_ERR 'Login timeout': %r" % s.peer.seen[-5:])
    # The login's bound is the timeout itself when that is under a minute.
    check(1.5 <= ended <= 9.0, "ended after %.1f s (the 2-second timeout expected)" % ended)
    rc, log = s.finish()
    logged(log, "done (from %s, failed" % PROTECTED)
    logged(log, "login timeout: not logged in after 2 sec")
    not_logged(log, "timeout!")
    check(not os.path.exists(flag), "the busy flag outlived the session")


def a_silent_caller_is_told_login_timeout_whichever_deadline_ends_its_login(root):
    # With a timeout of 3 s the login's bound is 3 s too. A caller silent
    # from the start is timed out ("timeout!"); one that spoke a second in
    # meets the login deadline. Either way the last frame before the close
    # is M_ERR "Login timeout", byte for byte.
    frame = b"\x80\x0e\x07Login timeout"
    greeting = [command_frame(M_NUL, "SYS Quiet"), command_frame(M_ADR, " " + CALLER)]
    cases = [
        ("silent_from_the_start", None, ["timeout!", "timeout: waited 3 sec for the remote's login"],
         "login timeout: not logged in"),
        ("silent_after_its_addresses", greeting, ["login timeout: not logged in after 3 sec"], "timeout!"),
    ]
    for name, sent, lines, absent in cases:
        node = ds.Node(os.path.join(root, name), 1, extra="timeout 3\n")
        with ds.Daemon(MAVEX, node, ["-s"]):
            ds.wait_listening(node.port)
            peer = Peer.connect(node.port)
            try:
                started = time.monotonic()
                if sent:
                    time.sleep(1)
                    peer.send_raw(b"".join(sent))
                frames = peer.drain(timeout=30)
                ended = time.monotonic() - started
            finally:
                peer.close()
            ds.wait_for_log(node, "done (")
            log = node.log_text()
        check(frames and frames[-1].is_cmd and frames[-1].cmd == M_ERR, "%s: frames %r" % (name, frames[-3:]))
        check(bytes(peer.received).endswith(frame), "%s: the stream ends in %r" % (name, bytes(peer.received)[-24:]))
        check(2.5 <= ended <= 10.0, "%s: ended after %.1f s (the 3-second timeout expected)" % (name, ended))
        for line in lines:
            logged(log, line)
        not_logged(log, absent)


# -- the result line of a session refused as busy --

def a_session_refused_as_busy_names_the_refused_address(root):
    s = Answering(root)
    flag = s.node.outbound(PROTECTED_HEX + ".bsy")
    with open(flag, "w") as f:
        f.write("1\n")
    s.greeting()
    s.send([command_frame(M_ADR, " " + PROTECTED)])
    s.peer.drain()
    rc, log = s.finish()
    logged(log, "Secure AKA %s busy, drop the session" % PROTECTED)
    logged(log, "done (from %s, failed, S/R: 0/0 (0/0 bytes))" % PROTECTED)
    not_logged(log, "done (?")
    check(os.path.exists(flag), "someone else's busy flag was removed")


# -- a flood of addresses --

def flood_text(limit=32000):
    """As many addresses as one M_ADR frame holds."""
    words, size, n = [], 0, 1
    while True:
        w = " 2:1/%d@fidonet" % n
        if size + len(w) > limit:
            return "".join(words), len(words)
        words.append(w)
        size += len(w)
        n += 1


def low_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))


def a_flood_of_addresses_takes_a_bounded_number_and_the_daemon_answers_others(root):
    node = ds.Node(root, 1, extra="maxservers 4\n")
    out = open(os.path.join(node.dir, "stderr.txt"), "wb")
    proc = subprocess.Popen([MAVEX, "-s", node.cfg], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            start_new_session=True, preexec_fn=low_descriptor_limit)
    flooder = None
    try:
        ds.wait_listening(node.port)
        text, count = flood_text()
        flooder = Peer.connect(node.port)
        flooder.until(M_ADR)
        for line in ("SYS Flood", "ZYZ Tester", "LOC Nowhere", "NDL TCP,BINKP", "VER flood/1.0 binkp/1.0"):
            flooder.send(M_NUL, line)
        flooder.send(M_ADR, text)
        flooder.send(M_PWD, "-")
        # Either the session goes on with the first addresses, or it is refused cleanly.
        status = None
        while status is None:
            f = flooder.frame()
            if f is None:
                status = "closed"
            elif f.is_cmd and f.cmd in (M_OK, M_ERR, M_BSY):
                status = f.cmd
        flags = [n for n in os.listdir(node.outbound()) if n.endswith(".bsy")]
        # A session takes at most 128 of them.
        check(0 < len(flags) <= 128, "%d busy flags for one session" % len(flags))
        log = node.log_text()
        logged(log, "remote presented %d addresses" % count)
        # The flooder's session is still open: a normal peer is served meanwhile.
        normal = Peer.connect(node.port)
        normal.until(M_ADR)
        normal.greet(ds.address(2))
        check(normal.until(M_OK) == "non-secure", "the normal peer was not logged in")
        normal.until(M_EOB)
        normal.send(M_EOB)
        while normal.frame() is not None:
            pass
        normal.close()
        ds.wait_for_log(node, "done (from %s, OK" % ds.address(2))
    finally:
        if flooder:
            flooder.close()
        e2e.stop_process(proc, timeout=15)
        out.close()
    check(proc.returncode is not None, "the daemon did not end")


def main():
    # Names given after the mavex binary pick the cases to run.
    run_cases((addresses_the_login_did_not_cover_never_join_the_session,
               answerer_takes_no_file_before_the_password_is_judged,
               caller_takes_no_file_before_the_answerers_m_ok,
               caller_that_requires_cram_tells_an_answerer_without_it,
               a_peer_that_never_logs_in_is_ended_although_it_keeps_talking,
               a_silent_caller_is_told_login_timeout_whichever_deadline_ends_its_login,
               a_session_refused_as_busy_names_the_refused_address,
               a_flood_of_addresses_takes_a_bounded_number_and_the_daemon_answers_others))


if __name__ == "__main__":
    main()
