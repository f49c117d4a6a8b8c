"""A file cut off mid-transfer is resumed by the next session from its partial.

A rate limit on the sender keeps a large file in flight while either the
sending or the receiving process is killed with SIGKILL. The receiver's
temporary inbound must then hold one partial pair: a description naming the
file, its size, time and the sender's address, and data that is a prefix of
the file. The next session (without the limit) asks for the rest with
M_GET at the partial's length, and the final file is byte-identical and
carries the announced time; the sender's spool changes only then. A
scripted sender checks the M_GET text exactly, and the clean-up at the end
of a successful session removes only this remote's partials. A daemon
resumes the partial that another mavex process (an inetd session on the same
temporary inbound) left just after the daemon had read that folder.

Usage: python3 transfer_resume_test.py <path-to-mavex>
"""

import glob
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_HEX, B_ADDR, B_HEX, FILE_TIME, M_EOB, M_FILE, M_GET, M_GOT, Peer, ScriptedCaller,  # noqa: E402
                       check, content, data_frame, finish, flo, flo_lines, kill_when, logged, make_file, mtime,
                       pair, read, run_cases, run_session, start_session, wait_for)
import e2e  # noqa: E402

MAVEX = sys.argv[1]
BIG = 8 << 20
CUT_AT = 512 << 10


def partial_pair(site):
    """(first description line, data) of the one partial pair in the site's temporary inbound."""
    hr = glob.glob(os.path.join(site.temp_inbound, "*.hr"))
    dt = glob.glob(os.path.join(site.temp_inbound, "*.dt"))
    check(len(hr) == 1 and len(dt) == 1, "expected one partial pair, found %s" % site.partials())
    stem = os.path.basename(hr[0])[:-3]
    check(re.fullmatch(r"[0-9a-f]{8}", stem), "partial stem %r" % stem)
    check(os.path.basename(dt[0]) == stem + ".dt", "pair names differ: %s" % site.partials())
    text = read(hr[0]).decode("latin-1")
    first, _, record = text.partition("\n")
    st = os.stat(dt[0])
    check(record == "data %d %d\n" % (st.st_dev, st.st_ino), "the record does not name the data file: %r" % text)
    return first + "\n", read(dt[0])


def remove_busy_flags(*sites):
    """A killed process leaves its busy flags; an operator (or kill-old-bsy) clears them."""
    for site in sites:
        for path in glob.glob(site.outbound("*.[bc]sy")):
            os.unlink(path)


def killed_mid_file_then_resumed(root, sender_is_answerer, kill_sender):
    a, b = pair(root)
    sender, receiver = (a, b) if sender_is_answerer else (b, a)
    sender_addr = sender.address
    cfg_text = read(sender.cfg)
    sender.add("limit-rate 1M *.bin")
    path = sender.file("big.bin")
    data = make_file(path, content(BIG, "big"), FILE_TIME + 6)
    flow = sender.outbound((B_HEX if sender is a else A_HEX) + ".flo")
    flo(flow, ["^" + path])

    answerer, caller = start_session(MAVEX, a, b)
    procs = (answerer, caller)
    sender_proc, receiver_proc = (answerer, caller) if sender_is_answerer else (caller, answerer)

    def cut_enough():
        for p in glob.glob(os.path.join(receiver.temp_inbound, "*.dt")):
            try:
                if os.path.getsize(p) >= CUT_AT:
                    return True
            except OSError:
                pass
        return False

    kill_when(procs, sender_proc if kill_sender else receiver_proc, cut_enough)
    for p in procs:
        finish(p, 30)

    line, partial = partial_pair(receiver)
    check(line == "big.bin %d %d %s\n" % (BIG, FILE_TIME + 6, sender_addr), "description line %r" % line)
    check(0 < len(partial) < BIG, "partial holds %d bytes" % len(partial))
    check(partial == data[:len(partial)], "partial data is not a prefix of the file")
    check(os.path.exists(path) and flo_lines(flow) == ["^" + path], "sender's spool changed before M_GOT")
    check(not os.path.exists(os.path.join(receiver.inbound, "big.bin")), "cut file already in the inbound")

    held = len(partial)
    remove_busy_flags(a, b)
    with open(sender.cfg, "wb") as f:
        f.write(cfg_text)
    r = run_session(MAVEX, a, b)
    r.both_ok()
    receiver_log, sender_log = (r.log_b, r.log_a) if sender_is_answerer else (r.log_a, r.log_b)
    logged(receiver_log, "have %d byte(s) of big.bin" % held)
    logged(receiver_log, "receiving big.bin (%d byte(s), off %d)" % (BIG, held))
    check(re.search(r"sending \S*big\.bin from %d\b" % held, sender_log), "sender did not resume from %d" % held)
    final = os.path.join(receiver.inbound, "big.bin")
    check(read(final) == data, "resumed file differs")
    check(mtime(final) == FILE_TIME + 6, "resumed file has time %d" % mtime(final))
    check(receiver.partials() == [], "partial pair left after the resume: %s" % receiver.partials())
    check(not os.path.exists(path) and not os.path.exists(flow), "sender's spool not updated after M_GOT")


def receiving_caller_killed_mid_file_resumes_next_session(root):
    killed_mid_file_then_resumed(root, sender_is_answerer=True, kill_sender=False)


def sending_answerer_killed_mid_file_resumes_next_session(root):
    killed_mid_file_then_resumed(root, sender_is_answerer=True, kill_sender=True)


def receiving_answerer_killed_mid_file_resumes_next_session(root):
    killed_mid_file_then_resumed(root, sender_is_answerer=False, kill_sender=False)


def sending_caller_killed_mid_file_resumes_next_session(root):
    killed_mid_file_then_resumed(root, sender_is_answerer=False, kill_sender=True)


def cut_connection_leaves_a_partial_that_an_offer_at_zero_resumes_with_m_get(root):
    a, _ = pair(root)
    data = content(300000, "resume")
    for offset_word in ("0", "-1"):
        name = "resume%s.dat" % ("nr" if offset_word == "-1" else "")
        c = ScriptedCaller(MAVEX, a).login()
        c.expect(M_EOB)  # nothing is queued for the caller
        c.offer(name, len(data), FILE_TIME)
        c.data(data[:100000])
        c.close()
        line, partial = partial_pair(a)
        check(line == "%s %d %d %s\n" % (name, len(data), FILE_TIME, B_ADDR), "description %r" % line)
        check(partial == data[:len(partial)] and len(partial) == 100000, "partial holds %d bytes" % len(partial))

        c = ScriptedCaller(MAVEX, a).login()
        c.expect(M_EOB)
        c.send(M_FILE, "%s %d %d %s" % (name, len(data), FILE_TIME, offset_word))
        c.expect(M_GET, "%s %d %d %d" % (name, len(data), FILE_TIME, 100000))
        c.offer(name, len(data), FILE_TIME, 100000)
        c.data(data[100000:])
        c.expect(M_GOT, "%s %d %d" % (name, len(data), FILE_TIME))
        rc, log = c.end()
        check(rc == 0, "status %d" % rc)
        final = os.path.join(a.inbound, name)
        check(read(final) == data, "resumed file differs")
        check(mtime(final) == FILE_TIME, "time %d" % mtime(final))
        check(a.partials() == [], "partials left: %s" % a.partials())
        logged(log, "done (from %s, OK" % B_ADDR)


def cut_partial(a, name, data, held):
    """A scripted session that sends `held` bytes of the file and drops the connection."""
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    c.offer(name, len(data), FILE_TIME)
    c.data(data[:held])
    c.close()
    _, partial = partial_pair(a)
    check(len(partial) == held, "partial holds %d bytes" % len(partial))


def unanswered_m_get_and_unasked_resume_still_end_the_session_ok(root):
    a, _ = pair(root)
    data = content(50000, "drift")
    cut_partial(a, "drift.dat", data, 20000)
    # The peer moves on instead of answering our M_GET.
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    c.offer("drift.dat", len(data), FILE_TIME)
    c.expect(M_GET, "drift.dat %d %d 20000" % (len(data), FILE_TIME))
    other = content(3000, "other")
    answer = c.send_file("other.txt", other)
    check(answer.cmd == M_GOT, "answer %r" % answer)
    started = time.monotonic()
    rc, log = c.end(timeout=20)
    check(time.monotonic() - started < 5, "the session waited for the unanswered M_GET")
    check(rc == 0, "status %d" % rc)
    logged(log, "done (from %s, OK" % B_ADDR)
    # (A successful session removes this remote's partials.) The peer
    # resumes at the partial's length without being asked.
    cut_partial(a, "drift.dat", data, 20000)
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    c.offer("drift.dat", len(data), FILE_TIME, 20000)
    c.data(data[20000:])
    c.expect(M_GOT, "drift.dat %d %d" % (len(data), FILE_TIME))
    started = time.monotonic()
    rc, log = c.end(timeout=20)
    check(time.monotonic() - started < 5, "the session waited after an unasked resume")
    check(rc == 0, "status %d" % rc)
    logged(log, "done (from %s, OK" % B_ADDR)
    check(read(os.path.join(a.inbound, "drift.dat")) == data, "resumed file differs")


def successful_session_cleans_only_the_partials_of_its_own_remote(root):
    a, b = pair(root)
    mine = os.path.join(a.temp_inbound, "0000aaaa")
    other = os.path.join(a.temp_inbound, "0000bbbb")
    for stem, addr in ((mine, B_ADDR), (other, "2:5020/99@fidonet")):
        with open(stem + ".hr", "w") as f:
            f.write("gone.bin 5000 %d %s\n" % (FILE_TIME, addr))
        make_file(stem + ".dt", 1000)
    r = run_session(MAVEX, a, b)
    r.both_ok()
    check(not os.path.exists(mine + ".hr") and not os.path.exists(mine + ".dt"), "this remote's partial kept")
    check(os.path.exists(other + ".hr") and os.path.exists(other + ".dt"), "another remote's partial removed")
    logged(r.log_a, "partial file gone.bin removed")


def receiver_killed_in_the_middle_of_a_batch_resumes_from_its_partial(root):
    a, _ = pair(root)
    data = content(1 << 20, "batch")
    name = "batch.bin"
    # Whole frames of mixed sizes in one write, then the first part of the
    # next frame: the receiver takes a batch and is killed in the middle of
    # a frame.
    sizes = [4096, 32767, 1, 128, 9000, 65, 4096, 20000]
    frames, held, k = [], 0, 0
    while held < 300000:
        n = sizes[k % len(sizes)]
        frames.append(data_frame(data[held:held + n]))
        held += n
        k += 1
    cut = data_frame(data[held:held + 4096])[:1500]
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    c.offer(name, len(data), FILE_TIME)
    c.peer.send_raw(b"".join(frames) + cut)

    def partial_len():
        dt = glob.glob(os.path.join(a.temp_inbound, "*.dt"))
        return os.path.getsize(dt[0]) if dt else -1

    wait_for(lambda: partial_len() == held, what="the partial to hold the whole frames sent")
    time.sleep(0.2)
    c.kill()
    line, partial = partial_pair(a)
    check(line == "%s %d %d %s\n" % (name, len(data), FILE_TIME, B_ADDR), "description %r" % line)
    check(len(partial) == held, "partial holds %d bytes, not the %d of the whole frames" % (len(partial), held))
    check(partial == data[:held], "partial data is not a prefix of the file")

    remove_busy_flags(a)
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    c.offer(name, len(data), FILE_TIME)
    c.expect(M_GET, "%s %d %d %d" % (name, len(data), FILE_TIME, held))
    c.offer(name, len(data), FILE_TIME, held)
    c.data(data[held:], block=32767)
    c.expect(M_GOT, "%s %d %d" % (name, len(data), FILE_TIME))
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    final = os.path.join(a.inbound, name)
    check(read(final) == data, "resumed file differs")
    check(a.partials() == [], "partials left: %s" % a.partials())


class DaemonCaller(ScriptedCaller):
    """The scripted caller (2:5020/2) connected to a daemon of the site listening on port."""

    def __init__(self, site, port):
        self.site = site
        self.akas = ()
        self.peer = Peer.connect(port, timeout=15.0)
        self.sock = self.peer.sock
        self.options = ""
        self.version = "binkp/1.1"
        self.remote_options = ""
        self.incoming = []

    def close(self, timeout=30):
        self.sock.close()
        return 0, self.site.log_text()


def daemon_resumes_the_partial_another_process_left_after_its_reading(root):
    a, _ = pair(root)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    a.add("listen 127.0.0.1:%d\npid-file %s\n" % (port, os.path.join(a.dir, "mavex.pid")))
    out = open(os.path.join(a.dir, "daemon.txt"), "wb")
    daemon = subprocess.Popen([MAVEX, "-s", a.cfg], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                              start_new_session=True)
    done = "done (from %s, OK" % B_ADDR

    def session_with_daemon():
        wait_for(lambda: daemon.poll() is not None or "servmgr listen on 127.0.0.1:%d" % port in a.log_text(),
                 what="the daemon to listen")
        check(daemon.poll() is None, "the daemon ended: %r" % a.log_text()[-1500:])
        c = DaemonCaller(a, port).login()
        c.expect(M_EOB)
        return c

    try:
        # The daemon receives a file, and so reads the temporary inbound.
        c = session_with_daemon()
        check(c.send_file("first.txt", content(3000, "first")).cmd == M_GOT, "first file not confirmed")
        c.end()
        wait_for(lambda: a.log_text().count(done) == 1, what="the first session's end")
        # Beside it, an inetd session of the same node is cut in the middle of a file.
        data = content(300000, "beside")
        cut_partial(a, "beside.dat", data, 100000)
        # The daemon's next session asks for the rest of that file.
        c = session_with_daemon()
        c.offer("beside.dat", len(data), FILE_TIME)
        c.expect(M_GET, "beside.dat %d %d 100000" % (len(data), FILE_TIME))
        c.offer("beside.dat", len(data), FILE_TIME, 100000)
        c.data(data[100000:])
        c.expect(M_GOT, "beside.dat %d %d" % (len(data), FILE_TIME))
        c.end()
        wait_for(lambda: a.log_text().count(done) == 2, what="the second session's end")
        log = a.log_text()
        logged(log, "have 100000 byte(s) of beside.dat")
        logged(log, "rcvd: beside.dat (200000, ")
        logged(log, ") resumed from offset 100000")
        check(read(os.path.join(a.inbound, "beside.dat")) == data, "resumed file differs")
        check(a.partials() == [], "partials left: %s" % a.partials())
    finally:
        e2e.stop_process(daemon)
        out.close()


def main():
    run_cases((receiving_caller_killed_mid_file_resumes_next_session,
               sending_answerer_killed_mid_file_resumes_next_session,
               receiving_answerer_killed_mid_file_resumes_next_session,
               sending_caller_killed_mid_file_resumes_next_session,
               cut_connection_leaves_a_partial_that_an_offer_at_zero_resumes_with_m_get,
               unanswered_m_get_and_unasked_resume_still_end_the_session_ok,
               successful_session_cleans_only_the_partials_of_its_own_remote,
               receiver_killed_in_the_middle_of_a_batch_resumes_from_its_partial,
               daemon_resumes_the_partial_another_process_left_after_its_reading))


if __name__ == "__main__":
    main()
