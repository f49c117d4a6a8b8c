"""`mavex -i` against a scripted binkp peer that asserts every frame.

Usage: python3 scripted_peer_test.py <path-to-mavex>
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from binkp_peer import (M_ADR, M_BSY, M_EOB, M_ERR, M_NUL, M_OK, M_PWD, M_SKIP, M_FILE, Cases, Node, Peer,
                        PeerError, command_frame, cram_answer, socket_pair, start_answerer, temp_root, wait)

MAVEX = sys.argv[1]
ANSWERER = "2:5020/1@fidonet"
CALLER = "2:5020/2@fidonet"


def check(cond, message):
    if not cond:
        raise PeerError(message)


class Session:
    """mavex -i for one configuration, the scripted peer on the other end."""

    def __init__(self, root, nodes="", options=(), extra=""):
        self.node = Node(root, "a", ANSWERER, nodes + extra)
        ours, theirs = socket_pair()
        self.proc = start_answerer(MAVEX, self.node, ours, ["-a", "127.0.0.1", *options])
        ours.close()
        self.sock = theirs
        self.peer = Peer(theirs.fileno())

    def greeting(self, with_challenge=True):
        """mavex's greeting, asserted line by line; returns the challenge hex."""
        challenge = None
        if with_challenge:
            challenge = self.peer.expect(M_NUL, pattern=r"OPT CRAM-MD5-[0-9a-f]{32}").text[len("OPT CRAM-MD5-"):]
        self.peer.expect(M_NUL, "SYS Test a")
        self.peer.expect(M_NUL, "ZYZ Sysop a")
        self.peer.expect(M_NUL, "LOC Loc a")
        self.peer.expect(M_NUL, "NDL TCP,BINKP")
        self.peer.expect(M_NUL, pattern=r"TIME (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [ 0-9]\d "
                                        r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                                        r"\d\d:\d\d:\d\d [+-]\d{4}")
        self.peer.expect(M_NUL, "VER mavex-zq/1.1a-117/Linux binkp/1.1")
        self.peer.expect(M_ADR, " " + ANSWERER)
        return challenge

    def introduce(self, addresses=CALLER, split=False, version="VER scripted/1.0 binkp/1.1"):
        frames = self.peer.greeting(version=version)
        frames.append(command_frame(M_ADR, " " + addresses))
        for f in frames:
            self.peer.send_raw(f, split=split)

    def finish(self):
        """Waits for mavex; returns (exit code, log text)."""
        self.sock.close()
        rc, _ = wait(self.proc)
        return rc, self.node.log_text()


def expect_login_reply(peer, status, options="OPT EXTCMD"):
    peer.expect(M_NUL, options)
    peer.expect(M_OK, status)


def logged(log, text):
    check(text in log, "log lacks %r" % text)


def not_logged(log, text):
    check(text not in log, "log shows %r" % text)


# -- greeting, login and the result line --

def greeting_then_cram_login_in_upper_case_hex_gives_a_secure_session(root):
    s = Session(root, "node %s 127.0.0.1 s3cret\n" % CALLER)
    challenge = s.greeting()
    s.introduce(split=True)
    digest = cram_answer("s3cret", challenge)
    s.peer.send(M_PWD, "CRAM-MD5-" + digest[len("CRAM-MD5-"):].upper(), split=True)
    expect_login_reply(s.peer, "secure")
    s.peer.expect(M_EOB, "")
    s.peer.send(M_EOB)
    check(s.peer.drain() == [], "nothing more was expected")
    rc, log = s.finish()
    check(rc == 0, "exit status %d" % rc)
    logged(log, "pwd protected session (MD5)")
    logged(log, "done (from %s, OK, S/R: 0/0 (0/0 bytes))" % CALLER)
    logged(log, "rcvd msg PWD ********")
    not_logged(log, "s3cret")
    not_logged(log, digest[len("CRAM-MD5-"):])


def caller_without_password_sending_dash_gets_non_secure_quietly(root):
    s = Session(root)
    s.greeting()
    s.introduce()
    s.peer.send(M_PWD, "-")
    expect_login_reply(s.peer, "non-secure")
    s.peer.expect(M_EOB, "")
    s.peer.send(M_EOB)
    s.peer.drain()
    rc, log = s.finish()
    check(rc == 0, "exit status %d" % rc)
    not_logged(log, "unexpected password")


def prescan_announces_traffic_before_the_login_reply(root):
    s = Session(root, "node %s 127.0.0.1 s3cret\n" % CALLER, extra="prescan\n")
    challenge = s.greeting()
    s.introduce()
    s.peer.send(M_PWD, cram_answer("s3cret", challenge))
    s.peer.expect(M_NUL, "TRF 0 0")
    expect_login_reply(s.peer, "secure")
    s.peer.expect(M_EOB, "")
    s.peer.send(M_EOB)
    s.peer.drain()
    s.finish()


# -- refusals --

def wrong_cram_digest_gets_bad_password_and_is_never_logged(root):
    s = Session(root, "node %s 127.0.0.1 s3cret\n" % CALLER)
    challenge = s.greeting()
    s.introduce()
    wrong = cram_answer("guess", challenge)
    s.peer.send(M_PWD, wrong)
    s.peer.expect(M_ERR, "Bad password")
    check(s.peer.drain() == [], "the session should end")
    rc, log = s.finish()
    logged(log, "incorrect password")
    logged(log, "done (from %s, failed" % CALLER)
    not_logged(log, wrong[len("CRAM-MD5-"):])


def wrong_plain_password_under_m_gets_bad_password_and_is_never_logged(root):
    s = Session(root, "node %s 127.0.0.1 s3cret\n" % CALLER, options=["-m"])
    s.greeting(with_challenge=False)
    s.introduce()
    s.peer.send(M_PWD, "guessed-wrong")
    s.peer.expect(M_ERR, "Bad password")
    rc, log = s.finish()
    not_logged(log, "guessed-wrong")
    not_logged(log, "s3cret")


def plain_password_under_m_gives_a_plain_text_secure_session(root):
    s = Session(root, "node %s 127.0.0.1 s3cret\n" % CALLER, options=["-m"])
    s.greeting(with_challenge=False)
    s.introduce()
    s.peer.send(M_PWD, "s3cret")
    expect_login_reply(s.peer, "secure")
    s.peer.expect(M_EOB, "")
    s.peer.send(M_EOB)
    s.peer.drain()
    rc, log = s.finish()
    check(rc == 0, "exit status %d" % rc)
    logged(log, "pwd protected session (plain text)")


def node_requiring_md5_refuses_a_plain_password(root):
    s = Session(root, "node %s 127.0.0.1 s3cret -md\n" % CALLER)
    s.greeting()
    s.introduce()
    s.peer.send(M_PWD, "s3cret")
    s.peer.expect(M_ERR, "You must support MD5")
    rc, log = s.finish()
    logged(log, "Caller does not support MD5")


def addresses_with_different_passwords_invalidate_the_password_on_every_path(root):
    nodes = "node %s 127.0.0.1 one\nnode 2:5020/3@fidonet 127.0.0.1 two\n" % CALLER
    for answer, options in (("cram", []), ("plain", ["-m"])):
        sub = os.path.join(root, answer)
        os.makedirs(sub)
        s = Session(sub, nodes, options=options)
        challenge = s.greeting(with_challenge=answer == "cram")
        s.introduce(CALLER + " 2:5020/3@fidonet")
        # Keyed or written with the empty text, the password an invalidated
        # session would compare with.
        s.peer.send(M_PWD, cram_answer("", challenge) if answer == "cram" else "")
        s.peer.expect(M_ERR, "Bad password")
        rc, log = s.finish()
        logged(log, "inconsistent pwd settings for this node")


def busy_secure_address_ends_the_session_with_m_bsy(root):
    s = Session(root, "node %s 127.0.0.1 s3cret\n" % CALLER)
    flag = s.node.outbound("139c0002.bsy")
    with open(flag, "w") as f:
        f.write("1\n")
    s.greeting()
    s.introduce()
    s.peer.expect(M_BSY, "Secure AKA %s busy" % CALLER)
    rc, log = s.finish()
    logged(log, "Secure AKA %s busy, drop the session" % CALLER)
    check(os.path.exists(flag), "someone else's busy flag was removed")


def unparsable_address_gets_bad_address(root):
    s = Session(root)
    s.greeting()
    s.introduce("2:5020/2@fidonet not-an-address")
    s.peer.expect(M_ERR, "Bad address")
    rc, log = s.finish()
    logged(log, "remote passed bad address: ` 2:5020/2@fidonet not-an-address'")


# -- transport and interoperability --

def merged_frames_trailing_nul_zero_length_and_unknown_commands_are_tolerated(root):
    s = Session(root, "node %s 127.0.0.1 s3cret\n" % CALLER)
    challenge = s.greeting()
    blob = b"".join(s.peer.greeting())
    blob += b"\x80\x00"                               # zero-length command
    blob += command_frame(11, "future command")       # unknown number
    # Some mailers end an argument with a NUL byte.
    blob += command_frame(M_ADR, " %s\x00" % CALLER)
    blob += command_frame(M_PWD, cram_answer("s3cret", challenge) + "\x00")
    s.peer.send_raw(blob)
    expect_login_reply(s.peer, "secure")
    s.peer.expect(M_EOB, "")
    s.peer.send(M_EOB)
    s.peer.drain()
    rc, log = s.finish()
    check(rc == 0, "exit status %d" % rc)
    logged(log, "zero length command from remote (must be at least 1)")
    logged(log, "unknown msg type from remote: 11")
    logged(log, "addr: %s" % CALLER)


def remote_texts_are_escaped_in_the_log(root):
    s = Session(root)
    s.greeting()
    s.peer.send(M_NUL, b"SYS evil\x01name\x1b[2J\\x")
    s.introduce()
    s.peer.send(M_PWD, "-")
    expect_login_reply(s.peer, "non-secure")
    s.peer.expect(M_EOB, "")
    s.peer.send(M_ERR, b"bye\x07\x0aforged line")
    rc, log = s.finish()
    logged(log, "SYS evil\\x01name\\x1b[2J\\x5cx")
    logged(log, "rerror: bye\\x07\\x0aforged line")
    check("\x01" not in log and "\x1b" not in log and "\x07" not in log, "raw control bytes in the log")


def offered_files_are_skipped_so_the_remote_keeps_them(root):
    s = Session(root)
    s.greeting()
    s.introduce()
    s.peer.send(M_PWD, "-")
    expect_login_reply(s.peer, "non-secure")
    s.peer.expect(M_EOB, "")
    s.peer.send(M_FILE, "00000001.pkt 100 1700000000 0")
    s.peer.expect(M_SKIP, "00000001.pkt 100 1700000000")
    s.peer.send(M_FILE, "short 1")
    s.peer.expect(M_ERR, "M_FILE: cannot parse args")
    s.finish()


def binkp11_peer_gets_a_second_batch_after_a_busy_one(root):
    s = Session(root)
    s.greeting()
    s.introduce()
    s.peer.send(M_PWD, "-")
    expect_login_reply(s.peer, "non-secure")
    s.peer.expect(M_EOB, "")
    for i in range(3):
        s.peer.send(M_NUL, "MSG line %d" % i)
    s.peer.send(M_EOB)
    s.peer.expect(M_EOB, "")   # the second batch
    s.peer.send(M_EOB)
    check(s.peer.drain() == [], "no third batch")
    rc, log = s.finish()
    check(rc == 0, "exit status %d" % rc)
    check(log.count("msgs in this batch") == 2, "two batches expected")


def binkp10_peer_gets_exactly_one_batch(root):
    s = Session(root)
    s.greeting()
    s.introduce(version="VER old/0.1 binkp/1.0")
    s.peer.send(M_PWD, "-")
    expect_login_reply(s.peer, "non-secure")
    s.peer.expect(M_EOB, "")
    for i in range(3):
        s.peer.send(M_NUL, "MSG line %d" % i)
    s.peer.send(M_EOB)
    check(s.peer.drain() == [], "a binkp/1.0 peer gets one batch")
    rc, log = s.finish()
    check(rc == 0, "exit status %d" % rc)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pipe_session_whose_peer_stops_reading_times_out_without_spinning(root):
    node = Node(root, "a", ANSWERER, "node %s 127.0.0.1 s3cret\n" % CALLER)
    with open(node.cfg, "a") as f:
        f.write("timeout 3\nloglevel 1\n")
    to_mavex_r, to_mavex_w = os.pipe()
    from_mavex_r, from_mavex_w = os.pipe()
    proc = subprocess.Popen([MAVEX, "-i", "-m", node.cfg], stdin=to_mavex_r, stdout=from_mavex_w,
                            stderr=subprocess.DEVNULL)
    os.close(to_mavex_r)
    os.close(from_mavex_w)
    peer = Peer(from_mavex_r, to_mavex_w)
    peer.expect(M_ADR, " " + ANSWERER, skip_nul=True)
    for f in peer.greeting():
        peer.send_raw(f)
    peer.send(M_ADR, " " + CALLER)
    peer.send(M_PWD, "s3cret")
    expect_login_reply(peer, "secure")
    # Each further M_PWD draws a warning line; enough of them fill the pipe
    # we no longer read, so mavex's writes would block.
    peer.send_raw(command_frame(M_PWD, "again") * 2000)
    time.sleep(1.0)  # mavex answers them until the pipe is full
    start = time.monotonic()
    cpu_before = cpu_seconds(proc.pid)
    _, status, usage = os.wait4(proc.pid, 0)
    waited = time.monotonic() - start
    os.close(from_mavex_r)
    os.close(to_mavex_w)
    cpu = usage.ru_utime + usage.ru_stime - cpu_before
    log = node.log_text()
    logged(log, "timeout!")
    check(waited < 20, "took %.1f s to give up" % waited)
    check(cpu < 0.5, "used %.2f s of CPU while blocked for %.1f s" % (cpu, waited))


def main():
    cases = Cases()
    tests = [
        greeting_then_cram_login_in_upper_case_hex_gives_a_secure_session,
        caller_without_password_sending_dash_gets_non_secure_quietly,
        prescan_announces_traffic_before_the_login_reply,
        wrong_cram_digest_gets_bad_password_and_is_never_logged,
        wrong_plain_password_under_m_gets_bad_password_and_is_never_logged,
        plain_password_under_m_gives_a_plain_text_secure_session,
        node_requiring_md5_refuses_a_plain_password,
        addresses_with_different_passwords_invalidate_the_password_on_every_path,
        busy_secure_address_ends_the_session_with_m_bsy,
        unparsable_address_gets_bad_address,
        merged_frames_trailing_nul_zero_length_and_unknown_commands_are_tolerated,
        remote_texts_are_escaped_in_the_log,
        offered_files_are_skipped_so_the_remote_keeps_them,
        binkp11_peer_gets_a_second_batch_after_a_busy_one,
        binkp10_peer_gets_exactly_one_batch,
        pipe_session_whose_peer_stops_reading_times_out_without_spinning,
    ]
    for t in tests:
        with temp_root() as root:
            cases.run(t, root)
    cases.finish()


if __name__ == "__main__":
    main()
