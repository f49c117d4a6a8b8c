"""Node table benchmark: how long a configuration of many `node` lines takes to load.

Writes a configuration with N node lines (each address once, then a share
of them again, as a duplicated line in a real node list would be) and
times `mavex -d` on it, which reads the configuration, prints it and exits.

Run on a Release build:
    python3 bench/node_table_bench.py build-bench/mavex [--nodes 20000,40000] [--repeat 5]
        [--baseline other-build/mavex]
Exit status 0 when 40,000 lines load in under 0.5 s (median), else 1.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def write_config(root, n):
    path = os.path.join(root, "nodes-%d.cfg" % n)
    for sub in ("outbound", "inbound", "inbound-nonsecure"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    with open(path, "w") as f:
        f.write("domain fidonet %s 2\naddress 2:5020/1@fidonet\n" % os.path.join(root, "outbound"))
        f.write("inbound %s\ninbound-nonsecure %s\n" % (os.path.join(root, "inbound"),
                                                         os.path.join(root, "inbound-nonsecure")))
        f.write('sysname "Nodes"\nsysop "Bench"\nlocation "Here"\nnodeinfo "TCP,BINKP"\nloglevel 1\nconlog 0\n')
        lines = ["node 2:%d/%d@fidonet host%d.example pw%d\n" % (100 + i // 500, i % 500 + 1, i, i)
                 for i in range(n)]
        # Every tenth line repeated at the end: a repeated line updates its record.
        lines += lines[::10]
        f.writelines(lines)
    return path


def time_load(mavex, cfg, repeat):
    times = []
    for _ in range(repeat):
        start = time.monotonic()
        rc = subprocess.run([os.path.abspath(mavex), "-d", cfg], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        times.append(time.monotonic() - start)
        if rc != 0:
            raise SystemExit("%s -d %s ended with status %d" % (mavex, cfg, rc))
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mavex")
    parser.add_argument("--nodes", default="20000,40000")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--baseline", help="another mavex build timed on the same files")
    args = parser.parse_args()
    counts = [int(x) for x in args.nodes.split(",") if x]
    ok = True
    with tempfile.TemporaryDirectory(prefix="mavex-nodes-") as root:
        print("%8s %12s %12s" % ("nodes", "mavex s", "baseline s"))
        for n in counts:
            cfg = write_config(root, n)
            mine = time_load(args.mavex, cfg, args.repeat)
            old = time_load(args.baseline, cfg, args.repeat) if args.baseline else None
            print("%8d %12.3f %12s" % (n, mine, "%.3f" % old if old is not None else "-"))
            if n == 40000:
                ok = ok and mine < 0.5
    print("target: 40,000 node lines in under 0.5 s (median of %d)" % args.repeat)
    print("result: %s" % ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
