#!/usr/bin/env python3
"""Name, service and SRV look-ups against a real DNS server.

Runs the unit-test programs of the core and protocol folders (tests/
beside the mavex binary given as the argument, or $MAVEX_TEST_BINARY_DIR)
inside a private network and mount namespace: loopback up, dnsmasq
answering on 127.0.0.1:53, and resolv.conf and services files of our own
bind-mounted over /etc, so the system resolver really asks that server.
The protocol program checks there what a session logs when a look-up
fails. Without
namespaces or dnsmasq the test is skipped with a message.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from e2e import skip  # noqa: E402

ZONE = """\
no-hosts
no-resolv
listen-address=127.0.0.1
bind-interfaces
port=53
user=
group=
local=/example/
local=/2.0.192.in-addr.arpa/
log-queries
srv-host=_binkp._tcp.node.example,t1.example,24601,1,10
srv-host=_binkp._tcp.node.example,t2.example,24602,2,10
srv-host=_binkp._tcp.half.example,gone.example,24611,1,10
srv-host=_binkp._tcp.half.example,t2.example,24612,2,10
srv-host=_binkp._tcp.dead.example,gone.example,24621,1,10
host-record=t1.example,127.0.0.2
host-record=t1.example,127.0.0.12
host-record=t2.example,127.0.0.3
host-record=plain.example,127.0.0.5
host-record=dead.example,127.0.0.9
"""

SERVICES_WITH = "binkp\t\t24554/tcp\nmxudponly\t40001/udp\nhttp\t\t80/tcp\n"
SERVICES_WITHOUT = "http\t\t80/tcp\n"

SERVICES_TESTS = "*ServicesDb*:*FindPortFollowsTheServicesFile*"
DNS_TESTS = "ResolverDnsTest.*:" + SERVICES_TESTS
PROTOCOL_DNS_TESTS = "*LookUpDns*"


def outside(mavex):
    tests_dir = os.environ.get("MAVEX_TEST_BINARY_DIR") or os.path.join(
        os.path.dirname(os.path.abspath(mavex)), "tests")
    for program in ("test_core", "test_protocol"):
        if not os.access(os.path.join(tests_dir, program), os.X_OK):
            print("FAIL: no test program at " + os.path.join(tests_dir, program))
            return 1
    dnsmasq = shutil.which("dnsmasq") or shutil.which("/usr/sbin/dnsmasq")
    if not dnsmasq:
        skip("dnsmasq is not installed (Debian package dnsmasq-base)")
    if not shutil.which("unshare"):
        skip("unshare is not available")
    unshare = ["unshare", "--net", "--mount"]
    if os.geteuid() != 0:
        unshare = ["unshare", "--user", "--map-root-user", "--net", "--mount"]
    try:
        probe = subprocess.run(unshare + ["true"], capture_output=True, timeout=20)
    except subprocess.TimeoutExpired:
        skip("unshare did not answer")
    if probe.returncode != 0:
        skip("cannot make a private network namespace: "
                    + probe.stderr.decode(errors="replace").strip())
    with tempfile.TemporaryDirectory(prefix="resolver_dns_") as work:
        try:
            run = subprocess.run(
                unshare + [sys.executable, os.path.abspath(__file__), "--inside",
                           tests_dir, dnsmasq, work],
                timeout=240)
        except subprocess.TimeoutExpired:
            print("FAIL: the namespace run did not end within 240 s")
            return 1
        return run.returncode


def bring_loopback_up():
    if shutil.which("ip"):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=10)
        return
    import fcntl
    import struct
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, SIOCGIFFLAGS, req))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sh", b"lo", flags | IFF_UP))


def bind_file(text, path, target):
    with open(path, "w") as f:
        f.write(text)
    subprocess.run(["mount", "--bind", path, target], check=True, timeout=10)


def wait_for_server(server, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and server.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", 53), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def run_tests(tests_dir, program, env, tests, label):
    print("--- %s with %s" % (program, label), flush=True)
    try:
        r = subprocess.run([os.path.join(tests_dir, program), "--gtest_filter=" + tests],
                           env=env, timeout=120)
    except subprocess.TimeoutExpired:
        print("FAIL: %s did not end within 120 s" % program)
        return 1
    return r.returncode


def inside(tests_dir, dnsmasq, work):
    bring_loopback_up()
    bind_file("nameserver 127.0.0.1\noptions timeout:1 attempts:2\n",
              os.path.join(work, "resolv.conf"), "/etc/resolv.conf")
    bind_file(SERVICES_WITH, os.path.join(work, "services-with"), "/etc/services")
    conf = os.path.join(work, "dnsmasq.conf")
    log = os.path.join(work, "dnsmasq.log")
    with open(conf, "w") as f:
        f.write(ZONE + "log-facility=%s\npid-file=%s\n" % (log, os.path.join(work, "dnsmasq.pid")))
    server = subprocess.Popen([dnsmasq, "--keep-in-foreground", "--conf-file=" + conf])
    try:
        if not wait_for_server(server):
            print("FAIL: dnsmasq did not start listening on 127.0.0.1:53")
            if os.path.exists(log):
                with open(log) as f:
                    print(f.read())
            return 1
        env = dict(os.environ, MAVEX_TEST_DNS_LOG=log, MAVEX_TEST_SERVICES="with-binkp")
        label = "the DNS server and binkp in the services file"
        rc = run_tests(tests_dir, "test_core", env, DNS_TESTS, label)
        rc = run_tests(tests_dir, "test_protocol", env, PROTOCOL_DNS_TESTS, label) or rc
        subprocess.run(["umount", "/etc/services"], check=True, timeout=10)
        bind_file(SERVICES_WITHOUT, os.path.join(work, "services-without"), "/etc/services")
        env["MAVEX_TEST_SERVICES"] = "without-binkp"
        rc2 = run_tests(tests_dir, "test_core", env, SERVICES_TESTS, "no binkp in the services file")
        return rc or rc2
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        return inside(*sys.argv[2:5])
    if len(sys.argv) < 2:
        print("usage: resolver_dns_test.py <path-to-mavex>")
        return 1
    return outside(sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
