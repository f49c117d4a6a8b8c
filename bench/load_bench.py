"""Load benchmark: many binkp sessions against one mavex daemon at once.

Starts `mavex -s` on a loopback port with a node line (and a netmail packet
in the outbound) for each simulated remote, then runs that many callers at
the same time, spread over a few processes (--callers, 4 by default) so that
the callers' own work does not become what is measured. Each presents its
own address (2:5020/1000+i) with its password, waits until every caller has
been let in (so that all sessions are open together), then sends a small packet and receives the daemon's.
Afterwards it checks that every session ended with "OK" on both sides and
that no packet was lost or changed, and prints the wall time, sessions per
second, the daemon's peak resident memory (VmHWM) and processor time per
session and the number of level-1 lines in the log. Several counts may be given, and a
second build (--baseline) is run with the same counts for the ratios.

Not a CTest test. Run it on a Release build:
    bash scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release
    python3 bench/load_bench.py build-bench/mavex [--sessions 500,2000,5000]
        [--baseline other-build/mavex]
Exit status 0 when every session succeeded, all were open at once, memory
stayed under 128 KiB per session, no level-1 line was logged and 2000
sessions took under 3 times as long as 500; else 1.

With --unknown the callers are unknown addresses without a password that
each send one file of 200 bytes and receive nothing, and none waits for
the others: sessions start and end at their own pace, as callers do.

With --client native those callers (as with --unknown) are
bench/load_client.cpp, built here with g++: one process, --callers threads
each running its share on one epoll loop. Its own processor time is a small
part of the daemon's, where the Python callers' exceeds it, so the figures
are the daemon's. --repeat R runs each count R times, each against a new
daemon, and reports the run of the median time:
    python3 bench/load_bench.py build-bench/mavex --sessions 500,2000 \
        --client native --repeat 5

With --perl-hooks FILE the same counts run again with FILE as `perl-hooks`
(bench/hooks_bench.pl defines on_log, on_handshake and after_session); those
runs must succeed, and their per-session memory and wall time are printed as
ratios to the runs without; the other targets apply to the runs without.

With --rounds R the first count instead runs R times in a row against one
daemon, first without a script and then with --perl-hooks FILE when given
(bench/hooks_all_bench.pl defines all seventeen hooks), and the daemon's
resident memory is printed after round 1, every tenth round and the last:
    python3 bench/load_bench.py build-bench/mavex --sessions 50 --rounds 100 \
        --perl-hooks bench/hooks_all_bench.pl
Exit status 0 when every session succeeded and, over the second half of
the rounds, the memory grew by less than 30 KiB per 1000 sessions without
the script and by less than 256 KiB with it. Without a script the daemon
is level from the first rounds on: the buffers of a directory reading come
in a few sizes, and a session's read-ahead and batch buffers have pages of
their own, kept in pools for the next sessions, so no session leaves chunks
of a new size in a session thread's heap or makes the next one touch pages
none touched before. With the
script a session that ran a clone of the interpreter ends its thread with
it, so no session leaves anything behind in the heap; the first half is
where glibc's arenas (up to eight per core) each reach the high-water mark
of the clones passing through them, and the clones of one round move the
figure by up to 0.2 MiB either way, hence the wider target. --rounds 400
(20,000 sessions) shows the level (bench/README.md).

With --spike N, N callers at once (with passwords, all open together) each
send a packet of about --file-size bytes (300,000 by default) to one
daemon, then --small-rounds rounds (5) of --small callers (10) follow, then
--idle seconds (90) of quiet; the daemon's anonymous and resident memory
(RssAnon, VmRSS) is printed at the start, after the spike, after the
rounds and every 15 seconds of the quiet:
    python3 bench/load_bench.py build-bench/mavex --spike 600 --idle 120
Exit status 0 when every session succeeded. The buffers the spike's
sessions left idle go back to the system within a minute or two whether or
not sessions come (bench/README.md).
"""

import argparse
import asyncio
import multiprocessing
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ZONE, NET, FIRST = 2, 5020, 1000
M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY = range(9)
STEP_TIMEOUT = 120  # seconds for any one wait of a caller


def address(node):
    return "%d:%d/%d@fidonet" % (ZONE, NET, node)


def packet(orig, dest, body):
    header = struct.pack("<HHHHHHHHHHHHBB8sHHHHBBHHHHHI",
                         orig, dest, 2024, 0, 1, 12, 0, 0, 0, 2, NET, NET,
                         0xFE, 0, b"", ZONE, ZONE, 0, 0x0100, 0, 0, 0x0001, ZONE, ZONE, 0, 0, 0)
    return header + body + b"\0\0"


def frame(cmd, text):
    body = bytes([cmd]) + text.encode()
    return bytes([0x80 | (len(body) >> 8), len(body) & 0xFF]) + body


def block(data):
    return bytes([len(data) >> 8, len(data) & 0xFF]) + data


def raise_file_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = need if hard == resource.RLIM_INFINITY else min(max(soft, need), hard)
    if want > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_setup(root, n, port, hooks=None, unknown=False):
    """Configuration, outbound packets; returns (config path, log path, packets for the callers)."""
    for sub in ("outbound", "inbound", "inbound-nonsecure", "temp-inbound"):
        os.makedirs(os.path.join(root, sub))
    cfg = os.path.join(root, "mavex.cfg")
    log = os.path.join(root, "mavex.log")
    outgoing = {}
    with open(cfg, "w") as f:
        f.write("domain fidonet %s %d\naddress %s\n" % (os.path.join(root, "outbound"), ZONE, address(1)))
        f.write('sysname "Load"\nsysop "Bench"\nlocation "Loopback"\nnodeinfo "TCP,BINKP"\n')
        for sub in ("inbound", "inbound-nonsecure", "temp-inbound"):
            f.write("%s %s\n" % (sub, os.path.join(root, sub)))
        f.write("log %s\nloglevel 2\nconlog 0\ntimeout 2m\n" % log)
        f.write("listen 127.0.0.1:%d\nmaxservers %d\n" % (port, n + 10))
        if hooks:
            f.write("perl-hooks %s\nperl-strict\n" % os.path.abspath(hooks))
        for i in range(0 if unknown else n):
            node = FIRST + i
            f.write("node %s - pw%d\n" % (address(node), node))
            outgoing[node] = put_outgoing(root, node)
    return cfg, log, outgoing


def put_outgoing(root, node):
    """A fresh netmail packet for the node in the outbound; returns its bytes."""
    data = packet(1, node, b"to %d " % node + os.urandom(64))
    with open(os.path.join(root, "outbound", "%04x%04x.out" % (NET, node)), "wb") as p:
        p.write(data)
    return data


class Caller:
    """One remote: 2:5020/node calling the daemon."""

    def __init__(self, node, port, all_in, unknown=False, size=0):
        self.node = node
        self.port = port
        self.all_in = all_in
        self.unknown = unknown
        body = b"from %d " % node
        if size:
            body += os.urandom(max(0, size - 60 - len(body)))
        self.data = packet(node, 1, body + os.urandom(140 - len(body)) if unknown else body + os.urandom(64))
        self.received = b""
        self.error = None
        self.buffer = bytearray()

    async def read_frame(self, reader):
        """The next frame, cut from what was read so far: one read takes
        all the frames that arrived together, so that the callers' own
        work per session stays small."""
        while True:
            if len(self.buffer) >= 2:
                n = ((self.buffer[0] & 0x7F) << 8) | self.buffer[1]
                if len(self.buffer) >= 2 + n:
                    is_cmd = bool(self.buffer[0] & 0x80)
                    body = bytes(self.buffer[2:2 + n])
                    del self.buffer[:2 + n]
                    return is_cmd, body
            async with asyncio.timeout(STEP_TIMEOUT):
                chunk = await reader.read(65536)
            if not chunk:
                raise asyncio.IncompleteReadError(bytes(self.buffer), None)
            self.buffer += chunk

    async def until_ok(self, reader):
        while True:
            is_cmd, body = await self.read_frame(reader)
            if is_cmd and body[:1] == bytes([M_OK]):
                return
            if is_cmd and body[:1] in (bytes([M_ERR]), bytes([M_BSY])):
                raise RuntimeError("refused: %r" % body)

    async def transfer(self, reader, writer):
        name = "f%d.pkt" % self.node
        writer.write(frame(M_FILE, "%s %d 1700000000 0" % (name, len(self.data))))
        for at in range(0, len(self.data), 32767):
            writer.write(block(self.data[at:at + 32767]))
        got_ours = eob_sent = eob_rcvd = False
        incoming = None  # [name, size, time]
        while not (got_ours and eob_rcvd and incoming is None and eob_sent):
            is_cmd, body = await self.read_frame(reader)
            if not is_cmd:
                if incoming is None:
                    raise RuntimeError("data without a file")
                self.received += body
                if len(self.received) >= incoming[1]:
                    writer.write(frame(M_GOT, "%s %d %s" % (incoming[0], incoming[1], incoming[2])))
                    incoming = None
            elif body[:1] == bytes([M_FILE]):
                words = body[1:].decode().split()
                incoming = [words[0], int(words[1]), words[2]]
                if incoming[1] == 0:
                    writer.write(frame(M_GOT, "%s 0 %s" % (words[0], words[2])))
                    incoming = None
            elif body[:1] == bytes([M_GOT]):
                got_ours = True
            elif body[:1] == bytes([M_EOB]):
                eob_rcvd = True
            elif body[:1] in (bytes([M_ERR]), bytes([M_BSY])):
                raise RuntimeError("error: %r" % body)
            if got_ours and not eob_sent and incoming is None:
                writer.write(frame(M_EOB, ""))
                eob_sent = True
            await writer.drain()

    async def run(self, ready):
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port),
                                                    STEP_TIMEOUT)
            greeting = b"".join(frame(M_NUL, line) for line in (
                "SYS Caller %d" % self.node, "ZYZ Bench", "LOC Loopback", "NDL TCP,BINKP",
                "TIME Mon, 1 Jan 2024 00:00:00 +0000", "VER loadbench/1.0 binkp/1.0"))
            password = "-" if self.unknown else "pw%d" % self.node
            writer.write(greeting + frame(M_ADR, address(self.node)) + frame(M_PWD, password))
            await writer.drain()
            await self.until_ok(reader)
            ready()
            if not self.unknown:
                await asyncio.wait_for(self.all_in.wait(), STEP_TIMEOUT)
            await self.transfer(reader, writer)
            while True:  # the daemon closes after the batch
                async with asyncio.timeout(STEP_TIMEOUT):
                    if not await reader.read(65536):
                        break
            writer.close()
        except Exception as e:  # noqa: BLE001 - every failure is reported
            self.error = "%s: %s" % (type(e).__name__, e)
            ready()


class Result:
    """What one caller brings back from its worker process."""

    def __init__(self, node, error, received, data):
        self.node, self.error, self.received, self.data = node, error, received, data


def caller_worker(nodes, port, n, counter, all_in, results, unknown, size):
    """One caller process: its share of the callers on one event loop. The
    count of callers let in is shared by all processes; the last one in
    opens the barrier for every process."""

    async def main():
        loop = asyncio.get_running_loop()
        local = asyncio.Event()

        def ready():
            with counter.get_lock():
                counter.value += 1
                if counter.value == n:
                    all_in.set()

        async def watch():
            await loop.run_in_executor(None, all_in.wait, 2 * STEP_TIMEOUT)
            local.set()

        watcher = asyncio.create_task(watch())
        callers = [Caller(node, port, local, unknown, size) for node in nodes]
        await asyncio.gather(*(c.run(ready) for c in callers))
        await watcher
        return callers

    callers = asyncio.run(main())
    # Large packets are not sent back: the daemon's log tells whether they came.
    results.put([(c.node, c.error, c.received, b"" if size else c.data) for c in callers])


def run_callers(n, port, procs, unknown=False, size=0):
    """n callers spread over procs processes, so that the callers' own work
    (one core per event loop) does not become what the bench measures; each
    sends a packet of size bytes when size is given."""
    procs = max(1, min(procs, n))
    counter = multiprocessing.Value("i", 0)
    all_in = multiprocessing.Event()
    results = multiprocessing.Queue()
    shares = [[FIRST + i for i in range(k, n, procs)] for k in range(procs)]
    workers = [multiprocessing.Process(target=caller_worker,
                                       args=(share, port, n, counter, all_in, results, unknown, size))
               for share in shares]
    for w in workers:
        w.start()
    callers = []
    for _ in workers:
        callers += [Result(*r) for r in results.get(timeout=6 * STEP_TIMEOUT)]
    for w in workers:
        w.join()
    return sorted(callers, key=lambda c: c.node), all_in.is_set()


def native_packet(node):
    """The packet bench/load_client.cpp sends for the node."""
    body = b"from %d " % node
    body += bytes((node * 31 + i * 7) & 0xFF for i in range(len(body), 140))
    return packet(node, 1, body)


def build_native_client(where):
    """Compiles bench/load_client.cpp into the folder; returns its path."""
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "load_client.cpp")
    binary = os.path.join(where, "load_client")
    subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", source, "-o", binary], check=True)
    return binary


def run_native_callers(client, n, port, threads):
    """n unknown callers run by the native client on a few threads."""
    out = subprocess.run([client, str(port), str(FIRST), str(n), str(threads)], capture_output=True, text=True,
                         timeout=6 * STEP_TIMEOUT, check=True).stdout
    callers = []
    for line in out.splitlines():
        node, status = line.split(" ", 1)
        node = int(node)
        callers.append(Result(node, None if status == "OK" else status, b"", native_packet(node)))
    return sorted(callers, key=lambda c: c.node), True


def vm_kib(pid, field="VmHWM"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def vm_hwm_kib(pid):
    return vm_kib(pid, "VmHWM")


def wait_listening(port, timeout=10):
    """Waits for a listening socket on the port without connecting to it: a
    probe connection would be a session that fails, and log a level-1 line."""
    want = ":%04X" % port
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                words = line.split()
                if words[1].endswith(want) and words[3] == "0A":
                    return True
        time.sleep(0.05)
    return False


def check_results(root, log, callers, outgoing, unknown=False):
    """Failure texts: sessions not OK, packets lost or changed."""
    failures = []
    with open(log, encoding="latin-1") as f:
        text = f.read()
    inbound = {}
    for sub in ("inbound", "inbound-nonsecure"):
        d = os.path.join(root, sub)
        for name in os.listdir(d):
            with open(os.path.join(d, name), "rb") as f:
                inbound[f.read()] = name
    for c in callers:
        if c.error:
            failures.append("%s: %s" % (address(c.node), c.error))
        if "done (from %s, OK, S/R: %d/1" % (address(c.node), 0 if unknown else 1) not in text:
            failures.append("%s: the daemon's session was not OK" % address(c.node))
        if c.data not in inbound:
            failures.append("%s: its packet is not in the inbound" % address(c.node))
        if c.received != outgoing.get(c.node, b""):
            failures.append("%s: the daemon's packet arrived changed or not at all" % address(c.node))
    left = [n for n in os.listdir(os.path.join(root, "outbound")) if n.endswith(".out")]
    if left:
        failures.append("%d packets left in the outbound" % len(left))
    return failures


def level1_lines(log):
    """The log's lines of level 1 or 0 (markers "?" and "!")."""
    with open(log, encoding="latin-1") as f:
        return [line.rstrip("\n") for line in f if line.startswith(("? ", "! "))]


class FdSampler(threading.Thread):
    """The largest number of descriptors the daemon held, sampled every 20 ms."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                self.peak = max(self.peak, len(os.listdir("/proc/%d/fd" % self.pid)))
            except OSError:
                pass
            self.done.wait(0.02)


def run_once(mavex, n, hooks=None, procs=4, unknown=False, client=None):
    """One run of n sessions at once: a dict of the figures."""
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="mavex-load-") as root:
        cfg, log, outgoing = write_setup(root, n, port, hooks, unknown)
        daemon = subprocess.Popen([os.path.abspath(mavex), "-s", cfg], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_listening(port):
                return {"n": n, "failures": ["the daemon did not listen"], "wall": 0.0, "kib": 0.0,
                        "all_in": False, "level1": [], "fds": 0, "base_fds": 0}
            base_kib = vm_hwm_kib(daemon.pid)
            base_fds = len(os.listdir("/proc/%d/fd" % daemon.pid))
            sampler = FdSampler(daemon.pid)
            sampler.start()
            start = time.monotonic()
            if client:
                callers, all_in_at = run_native_callers(client, n, port, procs)
            else:
                callers, all_in_at = run_callers(n, port, procs, unknown)
            wall = time.monotonic() - start
            time.sleep(0.5)  # the last sessions write their result lines
            hwm_kib = vm_hwm_kib(daemon.pid)
            sampler.done.set()
            sampler.join()
            # Counted before the daemon is told to stop: the stop itself
            # is logged at level 1 and belongs to the bench, not to a session.
            level1 = level1_lines(log)
            cpu_ms = daemon_cpu_seconds(daemon.pid) * 1000.0 / n
        finally:
            stop_daemon(daemon)
        failures = check_results(root, log, callers, outgoing, unknown)
    return {"n": n, "failures": failures, "wall": wall, "kib": (hwm_kib - base_kib) / n,
            "hwm": hwm_kib, "all_in": bool(all_in_at), "level1": level1,
            "fds": sampler.peak, "base_fds": base_fds, "cpu_ms": cpu_ms}


def median_run(runs):
    """The run of the median wall time; a run with failures wins, so that
    they are reported."""
    failed = [r for r in runs if r["failures"] or r["level1"]]
    if failed:
        return failed[0]
    return sorted(runs, key=lambda r: r["wall"])[len(runs) // 2]


def stop_daemon(daemon):
    """SIGTERM, then SIGKILL when it has not ended within 30 seconds."""
    daemon.send_signal(signal.SIGTERM)
    try:
        daemon.wait(timeout=30)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()


def daemon_cpu_seconds(pid):
    """The processor time (user and system) the process used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sessions_done(log):
    """The daemon's sessions that ended OK so far."""
    with open(log, encoding="latin-1") as f:
        return sum(1 for line in f if "done (from " in line and ", OK, " in line)


def run_rounds(mavex, n, rounds, hooks=None, procs=4):
    """rounds rounds of n sessions at once against one daemon; the daemon's
    resident memory (VmRSS, KiB) after each round, once its sessions ended."""
    port = free_port()
    rss = []
    failures = []
    with tempfile.TemporaryDirectory(prefix="mavex-rounds-") as root:
        cfg, log, outgoing = write_setup(root, n, port, hooks)
        daemon = subprocess.Popen([os.path.abspath(mavex), "-s", cfg], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_listening(port):
                return {"rss": [], "failures": ["the daemon did not listen"], "idle": 0}
            idle = vm_kib(daemon.pid, "VmRSS")
            for r in range(rounds):
                if r:
                    outgoing = {node: put_outgoing(root, node) for node in outgoing}
                callers, _ = run_callers(n, port, procs)
                for c in callers:
                    if c.error or c.received != outgoing[c.node]:
                        failures.append("round %d, %s: %s" % (r + 1, address(c.node), c.error or "packet changed"))
                deadline = time.monotonic() + STEP_TIMEOUT
                while sessions_done(log) < (r + 1) * n and time.monotonic() < deadline:
                    time.sleep(0.05)
                time.sleep(0.3)  # the session threads end their clones and go
                rss.append(vm_kib(daemon.pid, "VmRSS"))
                if failures:
                    break
        finally:
            stop_daemon(daemon)
    return {"rss": rss, "failures": failures, "idle": idle}


def memory_line(pid):
    """The daemon's anonymous and whole resident memory, in MiB."""
    return "anonymous %.1f MiB, resident %.1f MiB" % (vm_kib(pid, "RssAnon") / 1024.0, vm_kib(pid, "VmRSS") / 1024.0)


def callers_round(root, log, port, n, done, procs, size=0):
    """One round of n callers at once, each with a fresh packet from the
    daemon; waits until the daemon logged its sessions; failure texts."""
    outgoing = {FIRST + i: put_outgoing(root, FIRST + i) for i in range(n)}
    callers, _ = run_callers(n, port, procs, size=size)
    failures = ["%s: %s" % (address(c.node), c.error or "packet changed") for c in callers
                if c.error or c.received != outgoing[c.node]]
    deadline = time.monotonic() + STEP_TIMEOUT
    while sessions_done(log) < done + n and time.monotonic() < deadline:
        time.sleep(0.05)
    if sessions_done(log) < done + n:
        failures.append("%d of %d sessions not OK" % (done + n - sessions_done(log), n))
    return failures


def spike_main(args):
    """--spike: the daemon's memory after a spell of many sessions, a few
    small rounds and a quiet time."""
    n = args.spike
    port = free_port()
    failures = []
    with tempfile.TemporaryDirectory(prefix="mavex-spike-") as root:
        cfg, log, _ = write_setup(root, n, port)
        daemon = subprocess.Popen([os.path.abspath(args.mavex), "-s", cfg], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_listening(port):
                print("the daemon did not listen\nresult: FAIL")
                return 1
            print("%s: %d at once, %d rounds of %d, %d s of quiet" % (args.mavex, n, args.small_rounds, args.small,
                                                                     args.idle))
            print("  started: " + memory_line(daemon.pid))
            failures += callers_round(root, log, port, n, 0, args.callers, args.file_size)
            done = n
            time.sleep(0.3)  # the session threads end
            print("  after %d at once, %d bytes each: %s" % (n, args.file_size, memory_line(daemon.pid)))
            for _ in range(args.small_rounds):
                failures += callers_round(root, log, port, args.small, done, args.callers)
                done += args.small
            time.sleep(0.3)
            print("  after %d rounds of %d: %s" % (args.small_rounds, args.small, memory_line(daemon.pid)))
            quiet = time.monotonic()
            while time.monotonic() - quiet < args.idle:
                time.sleep(min(15, args.idle - (time.monotonic() - quiet)))
                print("  %3.0f s idle: %s" % (time.monotonic() - quiet, memory_line(daemon.pid)))
        finally:
            stop_daemon(daemon)
    for f in failures[:10]:
        print("    failure: " + f)
    print("result: %s" % ("FAIL" if failures else "PASS"))
    return 1 if failures else 0


def report_rounds(label, n, run):
    print("%s, rounds of %d sessions: idle %.1f MiB" % (label, n, run["idle"] / 1024.0))
    rss = run["rss"]
    shown = [i for i in range(len(rss)) if i == 0 or (i + 1) % 10 == 0 or i == len(rss) - 1]
    print("  " + "  ".join("r%d %.1f" % (i + 1, rss[i] / 1024.0) for i in shown) + "  (MiB after the round)")
    for f in run["failures"][:10]:
        print("    failure: " + f)


def rounds_main(args, counts):
    """--rounds: the daemon's memory over many rounds, with and without the script."""
    n = counts[0]
    ok = True
    # KiB per 1000 sessions over the second half (the docstring says why
    # the script's is wider).
    for label, hooks, target in (("without a script", None, 30),
                                 ("with %s" % args.perl_hooks, args.perl_hooks, 256)):
        if label.startswith("with ") and not hooks:
            continue
        run = run_rounds(args.mavex, n, args.rounds, hooks, args.callers)
        report_rounds(label, n, run)
        rss = run["rss"]
        ok = ok and not run["failures"] and len(rss) == args.rounds
        if len(rss) >= 20:
            # Growth over the second half of the run, per 1000 sessions.
            # The first thousands of sessions fill glibc's arenas (up to
            # eight per core), each to the high-water mark of the clones
            # that pass through it; a bounded daemon is level after that.
            half = len(rss) // 2
            growth = (rss[-1] - rss[half - 1]) / ((len(rss) - half) * n / 1000.0)
            print("  growth from round %d to round %d: %.0f KiB per 1000 sessions (target under %d)"
                  % (half, len(rss), growth, target))
            ok = ok and growth < target
    print("result: %s" % ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


def report(label, runs):
    print("%s:" % label)
    print("  %8s %10s %12s %14s %14s %10s %13s %18s" % ("sessions", "wall s", "sessions/s", "KiB/session",
                                                         "CPU ms/session", "failures", "level-1 lines",
                                                         "peak descriptors"))
    for r in runs:
        print("  %8d %10.2f %12.1f %14.0f %14.2f %10d %13d %11d (%d idle)"
              % (r["n"], r["wall"], r["n"] / r["wall"] if r["wall"] else 0, r["kib"], r.get("cpu_ms", 0.0),
                 len(r["failures"]), len(r["level1"]), r["fds"], r["base_fds"]))
        for f in r["failures"][:10]:
            print("    failure: " + f)
        for line in r["level1"][:5]:
            print("    level 1: " + line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("mavex")
    parser.add_argument("--sessions", default="500",
                        help="comma-separated session counts, each run on its own (default 500)")
    parser.add_argument("--baseline", help="another mavex build run with the same counts, for the ratios")
    parser.add_argument("--repeat", type=int, default=1,
                        help="runs of each count, each against a new daemon; the run of the median time is "
                             "reported (default 1)")
    parser.add_argument("--callers", type=int, default=4,
                        help="caller processes the sessions are spread over (default 4)")
    parser.add_argument("--unknown", action="store_true",
                        help="callers of unknown addresses, each sending one 200-byte file, not waiting for the others")
    parser.add_argument("--client", choices=("python", "native"), default="python",
                        help="native: the callers are bench/load_client.cpp (built here with g++), unknown "
                             "addresses as with --unknown, on --callers threads; its own work is a small "
                             "part of the daemon's, so that the daemon is what is measured")
    parser.add_argument("--perl-hooks", metavar="FILE",
                        help="also run with this hook script and print the ratios to the run without")
    parser.add_argument("--rounds", type=int, default=0,
                        help="run this many rounds of the first count against one daemon and print its "
                             "resident memory after each (without, then with --perl-hooks)")
    parser.add_argument("--spike", type=int, default=0, metavar="N",
                        help="N sessions at once against one daemon, each sending --file-size bytes, then "
                             "--small-rounds rounds of --small sessions, then --idle seconds; prints the "
                             "daemon's memory after each step")
    parser.add_argument("--file-size", type=int, default=300000, help="bytes each --spike session sends")
    parser.add_argument("--small-rounds", type=int, default=5, help="rounds after the --spike (default 5)")
    parser.add_argument("--small", type=int, default=10, help="sessions at once in those rounds (default 10)")
    parser.add_argument("--idle", type=int, default=90, help="seconds of quiet after them (default 90)")
    args = parser.parse_args()
    counts = [int(x) for x in args.sessions.split(",") if x]
    limit = raise_file_limit(4 * max(counts + [args.spike]) + 256)  # inherited: socket + flag + files per session
    print("open-file limit: %d" % limit)
    if args.spike:
        return spike_main(args)
    if args.rounds:
        return rounds_main(args, counts)
    with tempfile.TemporaryDirectory(prefix="mavex-client-") as where:
        client = build_native_client(where) if args.client == "native" else None
        args.unknown = args.unknown or bool(client)
        results = {}
        for label, binary in (("baseline", args.baseline), ("mavex", args.mavex)):
            if binary:
                results[label] = [median_run([run_once(binary, n, procs=args.callers, unknown=args.unknown,
                                                        client=client) for _ in range(args.repeat)])
                                  for n in counts]
                report("%s (%s)%s" % (label, binary, ", medians of %d runs" % args.repeat if args.repeat > 1 else ""),
                       results[label])
    runs = results["mavex"]
    ok = True
    for r in runs:
        ok = ok and not r["failures"] and (r["all_in"] or args.unknown) and r["kib"] < 128 and not r["level1"]
    by_n = {r["n"]: r for r in runs}
    if 500 in by_n and 2000 in by_n and by_n[500]["wall"] > 0:
        ratio = by_n[2000]["wall"] / by_n[500]["wall"]
        print("time 2000 / time 500: %.2f (target under 3)" % ratio)
        ok = ok and ratio < 3
        if "baseline" in results:
            old = {r["n"]: r for r in results["baseline"]}
            if old[500]["wall"] > 0:
                print("baseline time 2000 / time 500: %.2f" % (old[2000]["wall"] / old[500]["wall"]))
    if "baseline" in results:
        for r, o in zip(runs, results["baseline"]):
            if r["wall"] > 0:
                print("baseline / mavex time at %d: %.2f" % (r["n"], o["wall"] / r["wall"]))
    if args.perl_hooks:
        hooked = [run_once(args.mavex, n, args.perl_hooks, args.callers) for n in counts]
        report("with hook script %s" % args.perl_hooks, hooked)
        for r, h in zip(runs, hooked):
            ok = ok and not h["failures"] and h["all_in"]
            if r["kib"] > 0 and r["wall"] > 0:
                print("with / without hooks at %d: memory per session %.2f, wall time %.2f"
                      % (r["n"], h["kib"] / r["kib"], h["wall"] / r["wall"]))
    print("targets: no failure, all open at once, under 128 KiB per session, no level-1 line, "
          "2000 in under 3x the time of 500")
    print("result: %s" % ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
