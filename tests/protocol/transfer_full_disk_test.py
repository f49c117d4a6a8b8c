"""A disk that fills while receiving loses nothing, and space brings the rest.

The answering mavex keeps its inbound and temporary inbound on a small
tmpfs mounted in a private mount namespace, with no minfree check, so the
only warning it gets is the write failing (ENOSPC). The session that hits
it must fail with a clear log line and never report the file received; the
sender keeps its file and its flow list (it never gets M_GOT); the partial
pair stays, its data a prefix of the file whose length is the one logged;
nothing appears under a final name. Once the file system is larger (or has
room again) the next session asks for the rest with M_GET at the partial's
length and the final file is byte-identical. A netmail packet that does
not fit stays in the sender's outbound and arrives whole later; a disk
already full skips offers without loss. At the sender, a flow list it
cannot write (so could not mark after M_GOT) is not sent from, and both
the list and its file stay as they were until it can.

Needs root and unshare: the script runs itself again inside
`unshare --mount`; without them it exits 77 (skipped) and says why.

Usage: python3 transfer_full_disk_test.py <path-to-mavex>
"""

import errno
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_4D, A_ADDR, A_HEX, B_4D, B_ADDR, FILE_TIME, check, content, flo, flo_lines, logged,  # noqa: E402
                       make_file, mtime, not_logged, packet, pair, read, run_cases, run_session, skip, tree)

MAVEX = os.path.abspath(sys.argv[1])
IN_NAMESPACE = "MAVEX_FULL_DISK_NAMESPACE"
KIB = 1024
MIB = 1024 * KIB
BIG = 3 * MIB


# -- the private mount namespace and its small file systems --

def namespace_problem():
    """Why the test cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root to mount a small tmpfs"
    if shutil.which("unshare") is None or shutil.which("mount") is None:
        return "unshare or mount is not installed"
    try:
        probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                               capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as e:
        return "unshare --mount failed: %s" % e
    if probe.returncode != 0:
        return "unshare --mount failed: %s" % probe.stderr.decode("latin-1").strip()
    return None


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,mode=0755" % size, "tmpfs", path],
                   check=True, capture_output=True, timeout=20)


def resize_tmpfs(path, size):
    subprocess.run(["mount", "-o", "remount,size=%d" % size, path], check=True, capture_output=True, timeout=20)


def mount_problem():
    """Why no tmpfs can be mounted in this namespace, or None."""
    with tempfile.TemporaryDirectory(prefix="mavex-binkp-") as root:
        try:
            mount_tmpfs(os.path.join(root, "probe"), 64 * KIB)
        except (OSError, subprocess.SubprocessError) as e:
            return "cannot mount a tmpfs: %s" % getattr(e, "stderr", e)
        unmount(os.path.join(root, "probe"))
    return None


def unmount(path):
    subprocess.run(["umount", "-l", path], capture_output=True, timeout=20)


class SmallDisk:
    """A tmpfs of `size` bytes mounted on path, unmounted on leaving."""

    def __init__(self, path, size):
        self.path = path
        self.size = size

    def __enter__(self):
        mount_tmpfs(self.path, self.size)
        return self

    def __exit__(self, *exc):
        unmount(self.path)

    def resize(self, size):
        resize_tmpfs(self.path, size)

    def fill(self, leave=0):
        """Fills the disk with a filler file until at most `leave` bytes are free."""
        filler = os.path.join(self.path, "filler")
        with open(filler, "ab") as f:
            while True:
                st = os.statvfs(self.path)
                free = st.f_bavail * st.f_frsize
                if free <= leave:
                    break
                try:
                    f.write(b"\0" * min(64 * KIB, free - leave))
                    f.flush()
                except OSError as e:
                    check(e.errno == errno.ENOSPC, "filler: %s" % e)
                    break
        return filler


# -- checks --

def partial_pair(site):
    """(first description line, data) of the one partial pair in the site's temporary inbound."""
    hr = glob.glob(os.path.join(site.temp_inbound, "*.hr"))
    dt = glob.glob(os.path.join(site.temp_inbound, "*.dt"))
    check(len(hr) == 1 and len(dt) == 1, "expected one partial pair, found %s" % site.partials())
    check(hr[0][:-3] == dt[0][:-3], "pair names differ: %s" % site.partials())
    text = read(hr[0]).decode("latin-1")
    first, _, record = text.partition("\n")
    st = os.stat(dt[0])
    check(record == "data %d %d\n" % (st.st_dev, st.st_ino), "the record does not name the data file: %r" % text)
    return first + "\n", read(dt[0])


def failed_without_receiving(r, name):
    """The receiver (A) stopped the session on ENOSPC and never took the file."""
    logged(r.log_a, "write error: No space left on device")
    logged(r.log_a, "done (from %s, failed" % B_ADDR)
    logged(r.log_b, "done (to %s, failed" % A_ADDR)
    not_logged(r.log_a, "rcvd: %s" % name)
    check(not re.search(r"M_GOT \S*%s" % re.escape(name), r.log_a + r.log_b), "M_GOT for %s" % name)


def sender_spool_kept(path, data, flow, lines):
    check(os.path.exists(path) and read(path) == data, "sender's file changed or removed")
    check(os.path.exists(flow) and flo_lines(flow) == lines, "sender's flow list changed: %r"
          % (flo_lines(flow) if os.path.exists(flow) else None))


# -- cases --

def file_larger_than_the_disk_stays_at_the_sender_and_resumes_when_space_returns(root):
    # Blocks of 4096 bytes end where the file system's pages do; blocks of
    # 3000 make the last write a short one.
    for block in (4096, 3000):
        file_larger_than_the_disk_case(os.path.join(root, str(block)), block)


def file_larger_than_the_disk_case(root, block):
    a, b = pair(root, b_extra="oblksize %d\n" % block)
    with SmallDisk(os.path.join(root, "disk"), MIB) as disk:
        a.spool_under(disk.path)
        path = b.file("big.bin")
        data = make_file(path, content(BIG, "full disk"), FILE_TIME + 8)
        flow = b.outbound(A_HEX + ".flo")
        flo(flow, ["^" + path])

        r = run_session(MAVEX, a, b, timeout=30)
        failed_without_receiving(r, "big.bin")
        sender_spool_kept(path, data, flow, ["^" + path])
        line, partial = partial_pair(a)
        check(line == "big.bin %d %d %s\n" % (BIG, FILE_TIME + 8, B_ADDR), "description line %r" % line)
        held = len(partial)
        check(0 < held < BIG, "partial holds %d bytes" % held)
        check(partial == data[:held], "partial data is not a prefix of the file")
        logged(r.log_a, "receiving of big.bin interrupted at %d" % held)
        check(tree(a.inbound) == {}, "inbound holds %s" % sorted(tree(a.inbound)))

        disk.resize(8 * MIB)
        r = run_session(MAVEX, a, b, timeout=30)
        r.both_ok()
        logged(r.log_a, "have %d byte(s) of big.bin" % held)
        logged(r.log_a, "receiving big.bin (%d byte(s), off %d)" % (BIG, held))
        check(re.search(r"sending \S*big\.bin from %d\b" % held, r.log_b), "sender did not resume from %d" % held)
        final = os.path.join(a.inbound, "big.bin")
        check(read(final) == data, "resumed file differs")
        check(mtime(final) == FILE_TIME + 8, "resumed file has time %d" % mtime(final))
        check(a.partials() == [], "partial pair left after the resume: %s" % a.partials())
        check(not os.path.exists(path) and not os.path.exists(flow), "sender's spool not updated after M_GOT")


def netmail_packet_that_does_not_fit_stays_in_the_outbound_and_arrives_whole_later(root):
    a, b = pair(root)
    with SmallDisk(os.path.join(root, "disk"), MIB) as disk:
        a.spool_under(disk.path)
        filler = disk.fill(leave=64 * KIB)
        out = b.outbound(A_HEX + ".out")
        pkt = make_file(out, packet(B_4D, A_4D, "too long for the disk\r" * 12000), FILE_TIME + 2)
        check(len(pkt) > 128 * KIB, "packet of %d bytes would fit" % len(pkt))

        r = run_session(MAVEX, a, b, timeout=30)
        logged(r.log_a, "write error: No space left on device")
        logged(r.log_a, "done (from %s, failed" % B_ADDR)
        not_logged(r.log_a, "rcvd: ")
        check(os.path.exists(out) and read(out) == pkt, "sender's packet changed or removed")
        check(tree(a.inbound) == {}, "inbound holds %s" % sorted(tree(a.inbound)))

        os.unlink(filler)
        r = run_session(MAVEX, a, b, timeout=30)
        r.both_ok()
        got = tree(a.inbound)
        pkts = [n for n in got if n.endswith(".pkt")]
        check(len(pkts) == 1 and got[pkts[0]] == pkt, "packet after space returned: %s" % sorted(got))
        check(not os.path.exists(out), "delivered packet still in the outbound")


def disk_already_full_skips_the_offer_and_a_later_session_takes_it(root):
    a, b = pair(root)
    with SmallDisk(os.path.join(root, "disk"), 256 * KIB) as disk:
        a.spool_under(disk.path)
        filler = disk.fill()
        path = b.file("small.txt")
        data = make_file(path, content(20000, "small"), FILE_TIME + 4)
        flow = b.outbound(A_HEX + ".flo")
        flo(flow, ["^" + path])

        r = run_session(MAVEX, a, b, timeout=30)
        not_logged(r.log_a, "rcvd: small.txt")
        logged(r.log_a, "skipping small.txt (non-destructive)")
        sender_spool_kept(path, data, flow, ["^" + path])
        check(tree(a.inbound) == {}, "inbound holds %s" % sorted(tree(a.inbound)))

        os.unlink(filler)
        r = run_session(MAVEX, a, b, timeout=30)
        r.both_ok()
        check(read(os.path.join(a.inbound, "small.txt")) == data, "file differs")
        check(not os.path.exists(path) and not os.path.exists(flow), "sender's spool not updated after M_GOT")


def flow_list_the_sender_cannot_write_is_left_alone_until_it_can(root):
    a, b = pair(root)
    path = b.file("later.bin")
    data = make_file(path, content(100000, "later"), FILE_TIME)
    flow = b.outbound(A_HEX + ".flo")
    flo(flow, ["^" + path])
    # The list itself is read-only (a bind mount of it), the rest of the
    # outbound writable: a list that could not be marked after M_GOT is
    # not sent from at all.
    subprocess.run(["mount", "--bind", flow, flow], check=True, capture_output=True, timeout=20)
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", flow], check=True, capture_output=True, timeout=20)
        r = run_session(MAVEX, a, b, timeout=30)
    finally:
        unmount(flow)
    r.both_ok()
    logged(r.log_b, "%s: cannot open: Read-only file system" % flow)
    check(tree(a.inbound) == {}, "received %s from an unwritable list" % sorted(tree(a.inbound)))
    sender_spool_kept(path, data, flow, ["^" + path])

    r = run_session(MAVEX, a, b, timeout=30)
    r.both_ok()
    check(read(os.path.join(a.inbound, "later.bin")) == data, "received file differs")
    check(not os.path.exists(path) and not os.path.exists(flow), "sender's spool not updated after M_GOT")


def main():
    if os.environ.get(IN_NAMESPACE) != "1":
        problem = namespace_problem()
        if problem:
            skip(problem)
        env = dict(os.environ, **{IN_NAMESPACE: "1"})
        rc = subprocess.call(["unshare", "--mount", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__), MAVEX], env=env)
        raise SystemExit(rc)
    problem = mount_problem()
    if problem:
        skip(problem)
    run_cases((file_larger_than_the_disk_stays_at_the_sender_and_resumes_when_space_returns,
               netmail_packet_that_does_not_fit_stays_in_the_outbound_and_arrives_whole_later,
               disk_already_full_skips_the_offer_and_a_later_session_takes_it,
               flow_list_the_sender_cannot_write_is_left_alone_until_it_can))


if __name__ == "__main__":
    main()
