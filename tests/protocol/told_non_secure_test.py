"""A calling mavex (`mavex -p -P`) whose answerer, the scripted peer on a
loopback port, replies M_OK "secure" or "non-secure" and then sends one
file: an immediate exec rule records *P and the file's path, and the log
says whether the session was password-protected.

A caller with a password that the answerer called "non-secure" receives
as an unsecure session does: the file goes to the non-secure inbound, *P
is 0 and no "pwd protected session" line is written.

Usage: python3 told_non_secure_test.py <path-to-mavex>
"""

import os
import socket
import stat
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (FILE_TIME, M_ADR, M_EOB, M_FILE, M_GOT, M_NUL, M_OK, M_PWD, Node, Peer,  # noqa: E402
                       check, command_frame, data_frame, finish, logged, read, run_cases)

MAVEX = sys.argv[1]
ANSWERER = "2:5020/1@fidonet"
CALLER = "2:5020/2@fidonet"

RECORDER = """#!/bin/sh
out=$1
shift
echo "$@" >> "$out"
"""

# (what, the caller's password for the answerer, the answerer's M_OK, protected)
KINDS = (
    ("secure", "call-pw", "secure", True),
    ("told non-secure", "call-pw", "non-secure", False),
    ("unsecure", "-", "non-secure", False),
)


def call(root, password, m_ok):
    """One poll of ANSWERER answered by the scripted peer, which sends hello.txt.

    Returns (the caller's node, exit status, log text)."""
    rec = os.path.join(root, "rec.sh")
    with open(rec, "w") as f:
        f.write(RECORDER)
    os.chmod(rec, os.stat(rec).st_mode | stat.S_IXUSR)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        port = listener.getsockname()[1]
        node = Node(root, "b", CALLER, 'node %s 127.0.0.1:%d %s\nexec "!%s %s *P *F" *.txt\n'
                    % (ANSWERER, port, password, rec, os.path.join(root, "exec.out")))
        proc = subprocess.Popen([MAVEX, "-p", "-P", ANSWERER, node.cfg], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            proc.kill()
            finish(proc)
            raise
    peer = Peer.on_socket(conn)
    try:
        # binkp/1.0: one batch, so the session ends after both M_EOB.
        peer.send_raw(b"".join(peer.greeting(version="VER scripted/1.0 binkp/1.0")
                               + [command_frame(M_ADR, " " + ANSWERER)]))
        check(peer.until(M_PWD) == password, "the caller's password")
        peer.send_raw(command_frame(M_NUL, "OPT EXTCMD") + command_frame(M_OK, m_ok)
                      + command_frame(M_FILE, "hello.txt 5 %d 0" % FILE_TIME) + data_frame(b"hello")
                      + command_frame(M_EOB))
        check(peer.until(M_GOT) == "hello.txt 5 %d" % FILE_TIME, "M_GOT text")
        peer.drain()
    finally:
        peer.close()
    rc, out = finish(proc, 30)
    return node, rc, node.log_text() + out


def a_caller_told_non_secure_receives_as_an_unsecure_session(root):
    wrong = []
    for what, password, m_ok, protects in KINDS:
        sub = os.path.join(root, what.replace(" ", "-"))
        os.makedirs(sub)
        node, rc, log = call(sub, password, m_ok)
        check(rc == 0, "%s: exit status %d; log tail %r" % (what, rc, log[-1500:]))
        logged(log, "done (to %s, OK, S/R: 0/1" % ANSWERER)
        inbound = os.path.join(node.dir, "inbound" if protects else "inbound-nonsecure", "hello.txt")
        if not os.path.exists(inbound) or read(inbound) != b"hello":
            wrong.append("%s: the file is not in %s" % (what, inbound))
        out = os.path.join(sub, "exec.out")
        recorded = read(out).decode() if os.path.exists(out) else None
        if recorded != "%d %s\n" % (protects, inbound):
            wrong.append("%s: the exec rule recorded %r" % (what, recorded))
        if protects and "pwd protected session (plain text)" not in log:
            wrong.append("%s: not logged as a password-protected session" % what)
        if not protects and "pwd protected session" in log:
            wrong.append("%s: logged as a password-protected session" % what)
        told = m_ok == "non-secure" and password != "-"
        if ("Warning: remote set UNSECURE session" in log) != told:
            wrong.append("%s: the warning line" % what)
    check(not wrong, "; ".join(wrong))


def main():
    run_cases([a_caller_told_non_secure_receives_as_an_unsecure_session])


if __name__ == "__main__":
    main()
