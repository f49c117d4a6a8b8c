#!/usr/bin/env python3
"""Many small files in one session: the cost per file of a long flow list.

For each count given (default 500, 4000 and 10000) one flow list names that
many files of 2 KiB; `mavex -i` answers and sends them all, the calling
session of the test program beside mavex receives them. It prints the wall
time, the files per second, the processor time (user+sys) of each side and
the sender's processor time per file. The cost per file must not grow with
the list: the sender's time per file at the largest count stays within 1.5
times that at the smallest.

With --namesakes every file has the same name (each in its own folder, each
with its own size), so the receiver stores them under candidate names
(same.txt, same.txt.1, ...) and, before each, asks whether it has the
offered file already; the receiver's time per file must not grow with the
namesakes it already holds either.

With --baseline, another build (e.g. of the commit before) moves the same
files in the same run, turn about.

Usage: python3 bench/flow_list_bench.py <build-dir or path to mavex> [--counts 500,4000,10000]
       [--namesakes] [--baseline <build-dir>] [--keep]
The build needs the test program: bash scripts/build.sh build-bench
-DCMAKE_BUILD_TYPE=Release -DMAVEX_TESTS=ON
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from transfer_bench import A, B, executable, reap, site, socket_pair, test_program  # noqa: E402

FILE_SIZE = 2048
FILE_TIME = 1600000000
GROWTH = 1.5  # largest count's time per file against the smallest's


def make_files(root, count, namesakes):
    """count files, listed in a flow list's text; [(name in the inbound, size)]."""
    lines, files = [], []
    for i in range(count):
        folder = os.path.join(root, "%05d" % (i // 1000) if not namesakes else "%05d" % i)
        os.makedirs(folder, exist_ok=True)
        name = "same.txt" if namesakes else "f%05d.bin" % i
        size = FILE_SIZE + (i if namesakes else 0)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        os.utime(path, (FILE_TIME, FILE_TIME))
        lines.append(path + "\r\n")
        files.append((name, size))
    return "".join(lines), files


def run_session(mavex, root, flow_text, count):
    a_dir, a_cfg = site(root, "a", A, B)
    b_dir, b_cfg = site(root, "b", B, A)
    with open(os.path.join(a_dir, "outbound", "139c0002.flo"), "w") as f:
        f.write(flow_text)
    s1, s2 = socket_pair()
    out_a = open(os.path.join(a_dir, "console.txt"), "wb")
    out_b = open(os.path.join(b_dir, "console.txt"), "wb")
    env = dict(os.environ, MAVEX_TEST_SESSION="call", MAVEX_TEST_CONFIG=b_cfg, MAVEX_TEST_CALLED=A,
               MAVEX_TEST_FD=str(s2.fileno()))
    start = time.monotonic()
    answerer = subprocess.Popen([mavex, "-i", "-r", "-a", "127.0.0.1", a_cfg], stdin=s1, stdout=s1, stderr=out_a)
    caller = subprocess.Popen([test_program(mavex), "--gtest_filter=SessionRunner.*"], stdin=subprocess.DEVNULL,
                              stdout=out_b, stderr=subprocess.STDOUT, env=env, pass_fds=(s2.fileno(),))
    s1.close()
    s2.close()
    (rc_a, _, cpu_a), (rc_b, _, cpu_b) = reap([answerer, caller], 1800)
    elapsed = time.monotonic() - start
    out_a.close()
    out_b.close()
    received = os.listdir(os.path.join(b_dir, "inbound"))
    if rc_a != 0 or rc_b != 0 or len(received) != count:
        raise SystemExit("session failed (status %d/%d, %d of %d files); see %s"
                         % (rc_a, rc_b, len(received), count, root))
    if os.path.exists(os.path.join(a_dir, "outbound", "139c0002.flo")):
        raise SystemExit("the flow list was not deleted after the session; see %s" % root)
    return elapsed, cpu_a, cpu_b


def measure(mavex, work, tag, count, flow_text):
    root = os.path.join(work, "session-%s-%d" % (tag, count))
    t, cpu_a, cpu_b = run_session(mavex, root, flow_text, count)
    shutil.rmtree(root)
    print("%-8s %6d files  %7.2f s  %8.1f files/s  CPU sender %6.2f s (%.3f ms/file)  "
          "receiver %6.2f s (%.3f ms/file)"
          % (tag, count, t, count / t, cpu_a, 1000 * cpu_a / count, cpu_b, 1000 * cpu_b / count), flush=True)
    return count, t, cpu_a, cpu_b


def judge(tag, results, side):
    small, large = results[0], results[-1]
    per = [r[side] / r[0] for r in (small, large)]
    ratio = per[1] / per[0] if per[0] > 0 else 0
    which = "sender" if side == 2 else "receiver"
    print("%s: %s time per file at %d files is %.2fx that at %d (target <= %.1fx): %s"
          % (tag, which, large[0], ratio, small[0], GROWTH, "met" if ratio <= GROWTH else "NOT met"))
    return ratio <= GROWTH


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build", help="build directory, or the mavex executable in it")
    ap.add_argument("--counts", default="500,4000,10000", help="files per flow list, comma-separated")
    ap.add_argument("--namesakes", action="store_true", help="every file under the same name")
    ap.add_argument("--baseline", help="another build to measure in the same run, turn about")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    mavex = executable(args.build)
    baseline = executable(args.baseline) if args.baseline else None
    counts = [int(c) for c in args.counts.split(",") if c]

    work = tempfile.mkdtemp(prefix="mavex-flow-bench-")
    new, base = [], []
    keep = args.keep
    try:
        for count in counts:
            files_root = os.path.join(work, "files-%d" % count)
            flow_text, _ = make_files(files_root, count, args.namesakes)
            new.append(measure(mavex, work, "new", count, flow_text))
            if baseline:
                base.append(measure(baseline, work, "baseline", count, flow_text))
            shutil.rmtree(files_root)
    except SystemExit:
        keep = True  # the logs of the failed session
        raise
    finally:
        if keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    ok = True
    if len(new) > 1:
        ok = judge("new", new, 3 if args.namesakes else 2)
        if base:
            judge("baseline", base, 3 if args.namesakes else 2)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
