"""`mavex -i` against a scripted binkp peer that asserts every frame.

Usage: python3 scripted_peer_test.py <path-to-mavex>
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (M_ADR, M_BSY, M_EOB, M_ERR, M_FILE, M_GET, M_GOT, M_NUL, M_OK, M_PWD, M_SKIP, Node,  # noqa: E402
                       Peer, check, command_frame, cram_answer, data_frame, logged, not_logged, run_cases,
                       socket_pair, start_answerer, wait)

MAVEX = sys.argv[1]
ANSWERER = "2:5020/1@fidonet"
CALLER = "2:5020/2@fidonet"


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

    def empty_batch(self):
        """mavex has nothing to send: both sides end the batch, then the session ends."""
        self.peer.expect(M_EOB, "")
        self.peer.send(M_EOB)
        self.peer.drain()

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


def expect_login_reply(peer, status, options="OPT EXTCMD GZ"):
    peer.expect(M_NUL, options)
    peer.expect(M_OK, status)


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
    s.empty_batch()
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
    s.empty_batch()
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
    s.empty_batch()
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
    s.empty_batch()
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


# -- file transfer, checked byte by byte --

FILE_TIME = 1600000000


def pattern(size, seed=1):
    return bytes((seed + i * 7 + i // 251) % 256 for i in range(size))


def make(path, data, mtime=FILE_TIME):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.utime(path, (mtime, mtime))
    return path


def logged_in(s):
    """Greeting, our login without a password, and mavex's reply."""
    s.greeting()
    s.introduce()
    s.peer.send(M_PWD, "-")
    expect_login_reply(s.peer, "non-secure")


def consumed(peer):
    """How many received bytes the frames read so far took."""
    return len(peer.received) - len(peer.buf)


def end_batches(s):
    """Our M_EOB, and one for each of mavex's, until it closes; (status, log)."""
    s.peer.send(M_EOB)
    while True:
        f = s.peer.frame()
        if f is None:
            break
        if f.is_cmd and f.cmd == M_EOB:
            s.peer.send(M_EOB)
    return s.finish()


def data_frames(data, block):
    return b"".join(data_frame(data[i:i + block]) for i in range(0, len(data), block))


def mavex_sends_blocks_of_oblksize_and_an_empty_file_as_one_empty_frame(root):
    s = Session(root, extra="oblksize 1000\n")
    a = make(os.path.join(s.node.dir, "files", "a.bin"), pattern(2500))
    z = make(os.path.join(s.node.dir, "files", "empty.dat"), b"", FILE_TIME + 2)
    flo = s.node.outbound("139c0002.flo")
    with open(flo, "w") as f:
        f.write("^%s\r\n%s\r\n" % (a, z))
    logged_in(s)
    start = consumed(s.peer)
    s.peer.expect(M_FILE, "a.bin 2500 %d 0" % FILE_TIME)
    blocks = [len(s.peer.frame().body) for _ in range(3)]
    check(blocks == [1000, 1000, 500], "blocks %r" % blocks)
    s.peer.expect(M_FILE, "empty.dat 0 %d 0" % (FILE_TIME + 2))
    check(s.peer.frame().body == b"", "the empty file's frame")
    want = (command_frame(M_FILE, "a.bin 2500 %d 0" % FILE_TIME) + data_frames(pattern(2500), 1000)
            + command_frame(M_FILE, "empty.dat 0 %d 0" % (FILE_TIME + 2)) + b"\x00\x00")
    check(bytes(s.peer.received[start:start + len(want)]) == want, "the bytes on the wire differ")
    check(os.path.exists(a), "a file left the spool before its M_GOT")
    s.peer.send(M_GOT, "a.bin 2500 %d" % FILE_TIME)
    s.peer.send(M_GOT, "empty.dat 0 %d" % (FILE_TIME + 2))
    s.peer.expect(M_EOB, "")
    rc, log = end_batches(s)
    check(rc == 0, "exit status %d" % rc)
    check(not os.path.exists(a), "the ^ file was not deleted")
    check(os.path.exists(z), "the plain file was deleted")
    check(not os.path.exists(flo), "the flow list was not deleted")
    logged(log, "done (from %s, OK, S/R: 2/0 (2500/0 bytes))" % CALLER)


def a_re_request_from_an_offset_gets_the_rest_from_that_offset(root):
    s = Session(root)
    data = pattern(3000, 5)
    r = make(os.path.join(s.node.dir, "files", "r.bin"), data)
    with open(s.node.outbound("139c0002.flo"), "w") as f:
        f.write(r + "\n")
    logged_in(s)
    s.peer.expect(M_FILE, "r.bin 3000 %d 0" % FILE_TIME)
    check(s.peer.frame().body == data, "first pass")
    s.peer.send(M_GET, "r.bin 3000 %d 300" % FILE_TIME)
    start = consumed(s.peer)
    s.peer.expect(M_FILE, "r.bin 3000 %d 300" % FILE_TIME)
    s.peer.frame()
    want = command_frame(M_FILE, "r.bin 3000 %d 300" % FILE_TIME) + data_frame(data[300:])
    check(bytes(s.peer.received[start:start + len(want)]) == want, "the bytes sent again differ")
    s.peer.send(M_GOT, "r.bin 3000 %d" % FILE_TIME)
    s.peer.expect(M_EOB, "")
    rc, log = end_batches(s)
    check(rc == 0, "exit status %d" % rc)
    logged(log, "sending %s from 300" % r)
    check(os.path.exists(r), "a plain line's file was deleted")


def a_file_sent_to_mavex_is_stored_and_confirmed_with_its_own_words(root):
    s = Session(root)
    logged_in(s)
    s.peer.expect(M_EOB, "")
    data = pattern(5000, 9)
    s.peer.send(M_FILE, "doc.txt 5000 %d 0" % FILE_TIME)
    s.peer.send_raw(data_frames(data, 4096))
    start = consumed(s.peer)
    s.peer.expect(M_GOT, "doc.txt 5000 %d" % FILE_TIME)
    want = command_frame(M_GOT, "doc.txt 5000 %d" % FILE_TIME)
    check(bytes(s.peer.received[start:start + len(want)]) == want, "M_GOT bytes")
    s.peer.send(M_FILE, "short 1")
    s.peer.expect(M_ERR, "M_FILE: cannot parse args")
    s.finish()
    stored = os.path.join(s.node.dir, "inbound-nonsecure", "doc.txt")
    with open(stored, "rb") as f:
        check(f.read() == data, "stored bytes differ")
    check(int(os.stat(stored).st_mtime) == FILE_TIME, "file time")


def a_partial_file_is_resumed_and_nr_and_long_names_get_their_answers(root):
    data = pattern(3000, 3)
    s = Session(root)
    logged_in(s)
    s.peer.expect(M_EOB, "")
    s.peer.send(M_FILE, "res.bin 3000 %d 0" % FILE_TIME)
    s.peer.send_raw(data_frame(data[:1000]))
    time.sleep(0.2)
    s.finish()          # the connection breaks in the middle of the file
    s = Session(root)
    logged_in(s)
    s.peer.expect(M_EOB, "")
    s.peer.send(M_FILE, "res.bin 3000 %d 0" % FILE_TIME)
    s.peer.expect(M_GET, "res.bin 3000 %d 1000" % FILE_TIME)
    s.peer.send(M_FILE, "res.bin 3000 %d 1000" % FILE_TIME)
    s.peer.send_raw(data_frame(data[1000:]))
    s.peer.expect(M_GOT, "res.bin 3000 %d" % FILE_TIME)
    s.peer.send(M_FILE, "nr.bin 10 %d -1" % FILE_TIME)
    s.peer.expect(M_GET, "nr.bin 10 %d 0" % FILE_TIME)
    s.peer.send(M_FILE, "nr.bin 10 %d 0" % FILE_TIME)
    s.peer.send_raw(data_frame(pattern(10)))
    s.peer.expect(M_GOT, "nr.bin 10 %d" % FILE_TIME)
    long_name = "L" * 300
    s.peer.send(M_FILE, "%s 10 %d 0" % (long_name, FILE_TIME))
    s.peer.expect(M_SKIP, "%s 10 %d" % (long_name, FILE_TIME))
    rc, log = end_batches(s)
    check(rc == 0, "exit status %d" % rc)
    with open(os.path.join(s.node.dir, "inbound-nonsecure", "res.bin"), "rb") as f:
        check(f.read() == data, "resumed file differs")
    check(os.listdir(os.path.join(s.node.dir, "temp-inbound")) == [], "partial files left")


def an_m_get_the_peer_leaves_unanswered_does_not_hold_the_session_open(root):
    s = Session(root)
    logged_in(s)
    s.peer.expect(M_EOB, "")
    s.peer.send(M_FILE, "gone.bin 3000 %d 0" % FILE_TIME)
    s.peer.send_raw(data_frame(pattern(1000)))
    time.sleep(0.2)
    s.finish()
    s = Session(root)
    logged_in(s)
    s.peer.expect(M_EOB, "")
    s.peer.send(M_FILE, "gone.bin 3000 %d 0" % FILE_TIME)
    s.peer.expect(M_GET, "gone.bin 3000 %d 1000" % FILE_TIME)
    # The peer moves on: it never offers the file again and ends its batch.
    started = time.monotonic()
    rc, log = end_batches(s)
    check(rc == 0, "exit status %d" % rc)
    check(time.monotonic() - started < 5, "the session waited for an answer that never came")
    logged(log, "done (from %s, OK" % CALLER)
    not_logged(log, "timeout!")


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
    run_cases([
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
        mavex_sends_blocks_of_oblksize_and_an_empty_file_as_one_empty_frame,
        a_re_request_from_an_offset_gets_the_rest_from_that_offset,
        a_file_sent_to_mavex_is_stored_and_confirmed_with_its_own_words,
        a_partial_file_is_resumed_and_nr_and_long_names_get_their_answers,
        an_m_get_the_peer_leaves_unanswered_does_not_hold_the_session_open,
        binkp11_peer_gets_a_second_batch_after_a_busy_one,
        binkp10_peer_gets_exactly_one_batch,
        pipe_session_whose_peer_stops_reading_times_out_without_spinning,
    ])


if __name__ == "__main__":
    main()
