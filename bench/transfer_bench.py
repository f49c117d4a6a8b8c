#!/usr/bin/env python3
"""Throughput and memory of one large file moved by a mavex session.

For each size given (MiB, default 64 and 256) the same file is moved twice
over a connected pair of loopback TCP sockets:
  - session: `mavex -i` answers and sends the file (a flow-list line), the
    calling session of the test program beside mavex receives it into its
    inbound; both use the default `oblksize` and default logging;
  - plain copy: `dd bs=<oblksize>` reads the file into one socket and another
    `dd bs=<oblksize>` writes what arrives on the other socket to a file;
  - durable copy: the same with `conv=fsync`, since the session flushes a
    received file to disk before it confirms it (shown for comparison; the
    target is judged against the plain copy).
It prints both times, the session's throughput as a share of the plain
copy's, the processor time (user+sys) of each side, and the peak resident
memory (VmHWM, read while the process runs) of each mavex process, then
compares the peaks of the smallest and largest size. With --baseline, an
older build (e.g. from a worktree of the commit before) moves the same
file in the same run, turn about, and the figures are compared. With
--repeat above 1 the medians count.

With --modes the session runs once more per mode after the plain one, and
each mode's time is printed as a ratio to the plain session of the same
run, with the peaks of both sides: gz (the sender under `zallow *`, default
`zlevel`), gz1 (the same at `zlevel 1`), crypt (the answerer without `-r`,
so that both sides may offer CRYPT; the plain session runs with `-r`).
--data text makes compressible text-like data in place of random bytes;
--rate sets `limit-rate <rate> *` on both sides (e.g. 10M), for the figure
of GZ on compressible data over a rate-limited link.

Usage: python3 bench/transfer_bench.py <build-dir or path to mavex> [--sizes 64,256] [--repeat 1]
       [--baseline <build-dir>] [--keep] [--modes gz,gz1,crypt] [--data text|random] [--rate 10M]
The build needs the test program: bash scripts/build.sh build-bench
-DCMAKE_BUILD_TYPE=Release -DMAVEX_TESTS=ON
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "protocol"))
from mavex_env import socket_pair, test_program  # noqa: E402

A = "2:5020/1@fidonet"
B = "2:5020/2@fidonet"
BLOCK = 4096          # the default oblksize
TARGET = 0.60
MiB = 1 << 20


# Configuration words of each mode (the sender is the answerer, site a).
MODE_WORDS = {"plain": "", "gz": "zallow *\n", "gz1": "zallow *\nzlevel 1\n", "crypt": ""}


def site(root, name, address, peer, extra=""):
    """A node tree with a configuration that leaves every tunable at its default, plus extra lines."""
    d = os.path.join(root, name)
    for sub in ("outbound", "inbound", "temp-inbound"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    cfg = os.path.join(d, "mavex.cfg")
    with open(cfg, "w") as f:
        f.write("domain fidonet %s 2\naddress %s\n" % (os.path.join(d, "outbound"), address))
        f.write('sysname "Bench %s"\nsysop "Bench"\nlocation "Here"\nnodeinfo "TCP,BINKP"\n' % name)
        f.write("inbound %s\ntemp-inbound %s\n" % (os.path.join(d, "inbound"), os.path.join(d, "temp-inbound")))
        f.write("log %s\n" % os.path.join(d, "mavex.log"))
        f.write("node %s 127.0.0.1 bench-pw\n" % peer)
        f.write(extra)
    return d, cfg


def text_chunk(seed):
    """One MiB of mail-like text lines: compresses about as well as echomail."""
    words = [b"fidonet", b"echo", b"area", b"node", b"net", b"zone", b"point", b"mail", b"file", b"the",
             b"and", b"nodelist", b"sysop", b"message", b"reply", b"origin", b"tearline", b"seen-by"]
    out = bytearray()
    n = seed
    while len(out) < MiB:
        n = (n * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[(n >> 8) % len(words)] + (b"\r\n" if n % 11 == 0 else b" ")
        if n % 97 == 0:
            out += b"%d:%d/%d" % (n % 7, n % 5000, n % 300)
    return bytes(out[:MiB])


def make_source(path, size, data="random"):
    chunk = os.urandom(MiB) if data == "random" else text_chunk(1)
    with open(path, "wb") as f:
        for i in range(size // MiB):
            f.write(chunk)
            # Fresh random bytes each MiB, so that "random" does not compress.
            chunk = os.urandom(MiB) if data == "random" else text_chunk(i + 2)
    os.utime(path, (1600000000, 1600000000))


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(4 * MiB)
            if not b:
                return h.hexdigest()
            h.update(b)


def vm_hwm(pid):
    """Peak resident KiB of a live process (VmHWM), or None once it has ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reap(procs, timeout):
    """Waits for every process; [(exit status, peak resident KiB, user+sys seconds)] in order.

    The peak is the last VmHWM read while the process ran (VmHWM only grows):
    ru_maxrss is no use here, since a child started from this interpreter
    inherits the interpreter's own peak through fork.
    """
    deadline = time.monotonic() + timeout
    peaks = [0] * len(procs)
    status = [None] * len(procs)
    cpu = [0.0] * len(procs)
    while None in status:
        for i, proc in enumerate(procs):
            if status[i] is not None:
                continue
            hwm = vm_hwm(proc.pid)
            if hwm is not None:
                peaks[i] = max(peaks[i], hwm)
            pid, st, ru = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                proc.returncode = status[i] = os.waitstatus_to_exitcode(st)
                cpu[i] = ru.ru_utime + ru.ru_stime
        if time.monotonic() > deadline:
            for proc in procs:
                proc.kill()
            raise SystemExit("the processes did not finish within %d s" % timeout)
        time.sleep(0.002)
    return list(zip(status, peaks, cpu))


def run_session(mavex, root, source, size, mode="plain", rate=None):
    limit = "limit-rate %s *\n" % rate if rate else ""
    a_dir, a_cfg = site(root, "a", A, B, MODE_WORDS[mode] + limit)
    b_dir, b_cfg = site(root, "b", B, A, limit)
    # Only the crypt mode lets the answerer offer CRYPT.
    no_crypt = [] if mode == "crypt" else ["-r"]
    with open(os.path.join(a_dir, "outbound", "139c0002.flo"), "w") as f:
        f.write(source + "\r\n")
    s1, s2 = socket_pair()
    out_a = open(os.path.join(a_dir, "console.txt"), "wb")
    out_b = open(os.path.join(b_dir, "console.txt"), "wb")
    env = dict(os.environ, MAVEX_TEST_SESSION="call", MAVEX_TEST_CONFIG=b_cfg, MAVEX_TEST_CALLED=A,
               MAVEX_TEST_FD=str(s2.fileno()))
    start = time.monotonic()
    answerer = subprocess.Popen([mavex, "-i", *no_crypt, "-a", "127.0.0.1", a_cfg], stdin=s1, stdout=s1,
                                stderr=out_a)
    caller = subprocess.Popen([test_program(mavex), "--gtest_filter=SessionRunner.*"], stdin=subprocess.DEVNULL,
                              stdout=out_b, stderr=subprocess.STDOUT, env=env, pass_fds=(s2.fileno(),))
    s1.close()
    s2.close()
    (rc_a, rss_a, cpu_a), (rc_b, rss_b, cpu_b) = reap([answerer, caller], 600)
    elapsed = time.monotonic() - start
    out_a.close()
    out_b.close()
    received = os.path.join(b_dir, "inbound", os.path.basename(source))
    if rc_a != 0 or rc_b != 0 or not os.path.exists(received):
        raise SystemExit("session failed (status %d/%d); see %s" % (rc_a, rc_b, root))
    if os.path.getsize(received) != size:
        raise SystemExit("received %d bytes of %d" % (os.path.getsize(received), size))
    return elapsed, rss_a, rss_b, received, cpu_a, cpu_b


def run_copy(source, target, durable=False):
    s1, s2 = socket_pair()
    start = time.monotonic()
    sync = ["conv=fsync"] if durable else []
    reader = subprocess.Popen(["dd", "of=" + target, "bs=%d" % BLOCK, "status=none"] + sync, stdin=s2)
    writer = subprocess.Popen(["dd", "if=" + source, "bs=%d" % BLOCK, "status=none"], stdout=s1)
    s1.close()
    s2.close()
    if writer.wait(600) != 0 or reader.wait(600) != 0:
        raise SystemExit("plain copy failed")
    return time.monotonic() - start


def executable(build):
    mavex = build if os.path.isfile(build) else os.path.join(build, "mavex")
    return os.path.abspath(mavex)


def session_runs(mavex, work, source, size, want, tag, i, runs, mode="plain", rate=None):
    root = os.path.join(work, "session-%s-%s-%d-%d" % (tag, mode, size // MiB, i))
    t, rss_a, rss_b, received, cpu_a, cpu_b = run_session(mavex, root, source, size, mode, rate)
    if file_digest(received) != want:
        raise SystemExit("the session (%s) corrupted the data" % tag)
    shutil.rmtree(root)
    runs.append((t, rss_a, rss_b, cpu_a, cpu_b))


def summary(runs):
    """Medians of time and CPU per side, the largest peaks."""
    med = [statistics.median(r[k] for r in runs) for k in (0, 3, 4)]
    return med[0], max(r[1] for r in runs), max(r[2] for r in runs), med[1], med[2]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="build directory, or the mavex executable in it")
    ap.add_argument("--sizes", default="64,256", help="file sizes in MiB, comma-separated")
    ap.add_argument("--repeat", type=int, default=1, help="runs per size; the medians count")
    ap.add_argument("--baseline", help="an older build to measure in the same run, turn about")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--modes", default="", help="session modes besides plain: gz, gz1, crypt, comma-separated")
    ap.add_argument("--data", choices=("random", "text"), default="random", help="contents of the file")
    ap.add_argument("--rate", default=None, help="limit-rate for every file on both sides, e.g. 10M")
    args = ap.parse_args()
    modes = [m for m in args.modes.split(",") if m]
    for m in modes:
        if m not in MODE_WORDS or m == "plain":
            ap.error("unknown mode %r" % m)
    mavex = executable(args.build)
    baseline = executable(args.baseline) if args.baseline else None
    sizes = [int(s) * MiB for s in args.sizes.split(",")]

    work = tempfile.mkdtemp(prefix="mavex-bench-")
    results = []
    try:
        for size in sizes:
            source = os.path.join(work, "payload-%d.bin" % (size // MiB))
            make_source(source, size, args.data)
            want = file_digest(source)
            copies, durables, runs, base_runs = [], [], [], []
            for i in range(args.repeat):
                copied = os.path.join(work, "copy.bin")
                copies.append(run_copy(source, copied))
                if file_digest(copied) != want:
                    raise SystemExit("plain copy corrupted the data")
                os.unlink(copied)
                durables.append(run_copy(source, copied, durable=True))
                os.unlink(copied)
                session_runs(mavex, work, source, size, want, "new", i, runs, rate=args.rate)
                if baseline:
                    session_runs(baseline, work, source, size, want, "base", i, base_runs, rate=args.rate)
            t_copy, t_durable = statistics.median(copies), statistics.median(durables)
            t_session, rss_a, rss_b, cpu_a, cpu_b = summary(runs)
            ratio = t_copy / t_session
            results.append((size, t_session, t_copy, ratio, (rss_a, rss_b)))
            print("%4d MiB  session %6.2f s (%7.1f MiB/s)  plain copy %6.2f s (%7.1f MiB/s)  "
                  "session/plain throughput %5.1f%%  peak RSS: sender (mavex -i) %d KiB, receiver (caller) %d KiB"
                  % (size // MiB, t_session, size / MiB / t_session, t_copy, size / MiB / t_copy,
                     100 * ratio, rss_a, rss_b), flush=True)
            print("          durable copy %6.2f s (%7.1f MiB/s)  session/durable time %.2fx (target <= 1.2x)"
                  % (t_durable, size / MiB / t_durable, t_session / t_durable), flush=True)
            print("          CPU user+sys: sender %.2f s, receiver %.2f s" % (cpu_a, cpu_b), flush=True)
            if baseline:
                b_session, b_rss_a, b_rss_b, b_cpu_a, b_cpu_b = summary(base_runs)
                print("          baseline session %6.2f s, CPU sender %.2f s, receiver %.2f s, "
                      "peak RSS %d / %d KiB" % (b_session, b_cpu_a, b_cpu_b, b_rss_a, b_rss_b), flush=True)
                print("          against the baseline: time %.2fx, CPU sender %.2fx, receiver %.2fx "
                      "(target <= 0.5x each)" % (t_session / b_session, cpu_a / b_cpu_a if b_cpu_a else 0,
                                                 cpu_b / b_cpu_b if b_cpu_b else 0), flush=True)
            for mode in modes:
                mode_runs = []
                for i in range(args.repeat):
                    session_runs(mavex, work, source, size, want, "new", i, mode_runs, mode, args.rate)
                t, m_rss_a, m_rss_b, m_cpu_a, m_cpu_b = summary(mode_runs)
                print("          %-5s session %6.2f s (%7.1f MiB/s)  time %.2fx the plain session's  "
                      "CPU sender %.2f s, receiver %.2f s  peak RSS: sender %d KiB, receiver %d KiB"
                      % (mode, t, size / MiB / t, t / t_session, m_cpu_a, m_cpu_b, m_rss_a, m_rss_b), flush=True)
            os.unlink(source)
    finally:
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)

    worst = min(r[3] for r in results)
    print("throughput: worst session/plain %.1f%% (target >= %d%%): %s"
          % (100 * worst, 100 * TARGET, "met" if worst >= TARGET else "NOT met"))
    if len(results) > 1:
        small, large = results[0], results[-1]
        grow = [large[4][k] - small[4][k] for k in (0, 1)]
        print("memory: peak RSS change from %d to %d MiB: sender %+d KiB, receiver %+d KiB"
              % (small[0] // MiB, large[0] // MiB, grow[0], grow[1]))


if __name__ == "__main__":
    main()
