"""Flag and exec events of received files, and SRIF request answering.

The scripted caller (2:5020/2) sends files to `mavex -i` of site A whose
configuration holds `flag` and `exec` rules. Commands are small shell and
Python scripts written here that record their arguments. Checked: the
macros of an immediate command, run before the file is confirmed; a name
that is not safe for a shell refuses every command using the file name
(*F and *N alike) with "Security problem. Execution aborted..." while a
command without it still runs; deferred commands and flags wait for the
end of the session and run once; an SRIF request processor gets its
request file and its answer is sent in the same session, whether the
request came while the caller announced requests (run at once) or not (run
at the end of the batch); a file that several masks of a line match runs
each command once; a stale response file is never acted on.

Usage: python3 records_events_test.py <path-to-mavex>
"""

import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_ADDR, B_ADDR, B_HEX, FILE_TIME, M_EOB, M_GOT, M_NUL, ScriptedCaller, check,  # noqa: E402
                       make_file, pair, read, run_cases)

MAVEX = sys.argv[1]

RECORDER = """#!/bin/sh
# Appends its arguments, one line per run, to the file named first.
out=$1
shift
echo "$@" >> "$out"
"""

PROCESSOR = """#!/usr/bin/env python3
# An SRIF request processor: keeps a copy of its request file, answers
# every requested name found in the files folder with the kind given.
import os, sys
srf = sys.argv[1]
text = open(srf).read()
open(os.path.join(%(dir)r, "request.copy"), "w").write(text)
open(os.path.join(%(dir)r, "runs"), "a").write(srf + "\\n")
fields = dict(line.split(" ", 1) for line in text.splitlines())
wanted = open(fields["RequestList"]).read().split()
with open(fields["ResponseList"], "w") as f:
    for name in wanted:
        f.write(name[0] + os.path.join(%(files)r, name[1:]) + "\\n")
"""


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def lines(path):
    return read(path).decode().splitlines() if os.path.exists(path) else []


def site(root, rules):
    a, _ = pair(root, a_extra=rules)
    return a


def exec_rules_run_with_their_macros_and_never_with_an_unsafe_name(root):
    out = os.path.join(root, "out")
    rec = script(os.path.join(root, "rec.sh"), RECORDER)
    a = site(root, 'exec "!%s %s *F *n *A0 *a1 *A@ *H *L *P" *.txt\n'
                   'exec "!%s %s.short *N" *.txt\n'
                   'exec "!%s %s.safe *A0 *P" *.txt\n'
                   'flag !%s *.txt\n' % (rec, out, rec, out, rec, out, os.path.join(root, "flag.now")))
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    f = c.send_file("hello.txt", b"hello")
    check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    # An immediate rule has run by the time the file is confirmed.
    path = os.path.join(a.inbound, "hello.txt")
    check(lines(out) == ["%s %s %s - %s 127.0.0.1 1 1" % (path, path, B_ADDR, B_ADDR)], "macros: %r" % lines(out))
    check(lines(out + ".short") == [path], "*N: %r" % lines(out + ".short"))
    check(os.path.exists(os.path.join(root, "flag.now")), "the immediate flag is missing")
    for hostile in ("two\\x20words.txt", "semi;colon.txt", "dollar$(id).txt"):
        f = c.send_file(hostile, b"x")
        check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check(len(lines(out)) == 1 and len(lines(out + ".short")) == 1, "a command ran with an unsafe name")
    check(log.count("Security problem. Execution aborted...") == 6, "refusals: %d"
          % log.count("Security problem. Execution aborted..."))
    for name in ("two words.txt", "semi;colon.txt", "dollar$(id).txt"):
        check("Invalid filename (%s) received!" % os.path.join(a.inbound, name) in log, "no line for %r" % name)
    # The rule without the file name runs for every file.
    check(lines(out + ".safe") == ["%s 1" % B_ADDR] * 4, "safe rule: %r" % lines(out + ".safe"))
    check(sorted(os.listdir(a.inbound)) == sorted(["hello.txt", "two words.txt", "semi;colon.txt",
                                                   "dollar$(id).txt"]), "files lost: %r" % os.listdir(a.inbound))


def deferred_rules_run_once_at_the_end_of_the_session(root):
    out = os.path.join(root, "out")
    flag = os.path.join(root, "zips.flag")
    rec = script(os.path.join(root, "rec.sh"), RECORDER)
    a = site(root, 'exec "%s %s *A0" *.zip\nflag %s *.zip\n' % (rec, out, flag))
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    for name in ("one.zip", "two.zip"):
        f = c.send_file(name, b"zip")
        check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    check(not os.path.exists(out) and not os.path.exists(flag), "a deferred rule ran during the session")
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check(lines(out) == [B_ADDR], "deferred command ran %r" % lines(out))
    check(os.path.exists(flag), "the deferred flag is missing")
    check("got *.zip, delayed starting %s %s *A0" % (rec, out) in log, "no delayed starting line")
    check("got *.zip, delayed creating %s" % flag in log, "no delayed creating line")
    check("Running %s %s %s" % (rec, out, B_ADDR) in log and "Creating %s" % flag in log, "no end lines")
    check(log.index("Running %s" % rec) > log.index("done (from"), "deferred items ran before the session's end")


def srif_session(root, announce, response_kinds="+", masks="*.req"):
    """A request for the files folder's wanted.txt; the answer comes back in the session."""
    rec_dir = os.path.join(root, "srif")
    os.makedirs(rec_dir)
    a = site(root, "")
    proc = script(os.path.join(root, "proc.py"), PROCESSOR % {"dir": rec_dir, "files": a.files})
    a.add('exec "!%s *S" %s\n' % (proc, masks))
    wanted = make_file(a.file("wanted.txt"), b"the wanted file", FILE_TIME)
    c = ScriptedCaller(MAVEX, a).login()
    if announce:
        c.send(M_NUL, "FREQ")
    c.expect(M_EOB)
    request = ("%swanted.txt\n" % response_kinds).encode()
    f = c.send_file("139c0001.req", request)
    check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    c.send(M_EOB)
    got = c.receive_files(1)
    check([g["name"] for g in got] == ["wanted.txt"] and got[0]["data"] == wanted, "received %r" % got)
    c.send(M_GOT, "wanted.txt %d %d" % (len(wanted), FILE_TIME))
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    base = a.outbound(B_HEX)
    copy = read(os.path.join(rec_dir, "request.copy")).decode()
    check(copy == "Sysop Tester\nAKA %s\nBaud 115200\nTime -1\nRequestList %s\nResponseList %s.rsp\n"
          "RemoteStatus PROTECTED\nSystemStatus LISTED\nCallerID 127.0.0.1\nSessionType OTHER\n"
          % (B_ADDR, os.path.join(a.inbound, "139c0001.req"), base),
          "request file:\n%s" % copy)
    for left in (base + ".srf", base + ".rsp", os.path.join(a.inbound, "139c0001.req")):
        check(not os.path.exists(left), "%s left behind" % left)
    check(lines(os.path.join(rec_dir, "runs")) == [base + ".srf"], "processor runs: %r"
          % lines(os.path.join(rec_dir, "runs")))
    return a, log


def an_announced_request_is_answered_at_once(root):
    _, log = srif_session(root, announce=True)
    check(log.index("executing `") < log.index("rcvd: 139c0001.req"), "the processor did not run at once")
    check("processing rcvd list" not in log, "the request waited for the batch end")


def an_unannounced_request_is_answered_at_the_end_of_the_batch(root):
    a, log = srif_session(root, announce=False, response_kinds="=")
    check(log.index("rcvd: 139c0001.req") < log.index("processing rcvd list") < log.index("executing `"),
          "the processor did not run at the batch end")
    # '=' sends the file and deletes it afterwards.
    check(not os.path.exists(a.file("wanted.txt")), "a '=' answer was not deleted after sending")


def a_request_that_several_masks_match_is_answered_once(root):
    # The masks match without case, so both take 139c0001.req.
    for announce in (True, False):
        _, log = srif_session(os.path.join(root, str(announce)), announce=announce, masks="*.req *.REQ")
        for line in ("error unlinking", "SRIF response file is empty", "parse_response: %s" % root):
            check(line not in log, "announce %s: %r logged" % (announce, line))


def a_command_that_several_masks_match_runs_once_per_file(root):
    out = os.path.join(root, "out")
    rec = script(os.path.join(root, "rec.sh"), RECORDER)
    a = site(root, 'exec "!%s %s now *F" *.txt *.TXT hello.*\n'
                   'exec "%s %s later *A0" *.txt *.TXT hello.*\n' % (rec, out, rec, out))
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    f = c.send_file("hello.txt", b"hello")
    check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check(lines(out) == ["now %s" % os.path.join(a.inbound, "hello.txt"), "later %s" % B_ADDR],
          "runs: %r" % lines(out))


def a_stale_response_is_never_acted_on(root):
    a = site(root, "")
    marker = os.path.join(root, "ran")
    secret = make_file(a.file("secret.txt"), b"not for the caller")
    base = a.outbound(B_HEX)
    # The processor writes no response; the old one must not be taken for it.
    a.add('exec "!touch %s *S" *.req\n' % marker)
    with open(base + ".rsp", "w") as f:
        f.write("+%s\n" % a.file("secret.txt"))
    c = ScriptedCaller(MAVEX, a).login()
    c.send(M_NUL, "FREQ")
    c.expect(M_EOB)
    f = c.send_file("139c0001.req", b"secret.txt\n")
    check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check(os.path.exists(marker), "the processor did not run")
    check("secret.txt" not in [g["name"] for g in c.incoming], "a stale response was acted on")
    check("parse_response: %s.rsp: No such file or directory" % base in log, "no line for the missing response")
    check(read(a.file("secret.txt")) == secret, "the listed file changed")

    # A request file that cannot be written: the processor does not run,
    # and an old response is left unread.
    os.unlink(marker)
    os.makedirs(base + ".srf")
    with open(base + ".rsp", "w") as f:
        f.write("+%s\n" % a.file("secret.txt"))
    c = ScriptedCaller(MAVEX, a).login()
    c.send(M_NUL, "FREQ")
    c.expect(M_EOB)
    f = c.send_file("139c0001.req", b"secret.txt\n")
    check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check("srif_fill: error" in log, "no srif_fill line")
    check(not os.path.exists(marker), "the processor ran without its request file")
    check("secret.txt" not in [g["name"] for g in c.incoming], "a stale response was acted on")
    check("parse_response: add file" not in log, "a stale response was read")


def response_kinds_queue_keep_and_delete_files(root):
    a = site(root, "")
    proc = script(os.path.join(root, "proc.sh"),
                  "#!/bin/sh\nrsp=$(sed -n 's/^ResponseList //p' \"$1\")\n"
                  "printf '+%%s\\n=%%s and more\\n-%%s\\n!%%s\\n' '%s' '%s' '%s' '%s' > \"$rsp\"\n"
                  % tuple(a.file(n) for n in ("keep.txt", "gone.txt", "later.txt", "odd.txt")))
    a.add('exec "!%s *s" *.req\n' % proc)
    for name in ("keep.txt", "gone.txt", "later.txt", "odd.txt"):
        make_file(a.file(name), name.encode(), FILE_TIME)
    c = ScriptedCaller(MAVEX, a).login()
    c.send(M_NUL, "FREQ")
    c.expect(M_EOB)
    f = c.send_file("139c0001.req", b"any\n")
    check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    c.send(M_EOB)
    got = c.receive_files(3)
    check(sorted(g["name"] for g in got) == ["gone.txt", "keep.txt", "later.txt"], "received %r" % got)
    for g in got:
        c.send(M_GOT, "%s %d %d" % (g["name"], g["size"], g["time"]))
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check(os.path.exists(a.file("keep.txt")), "'+' deleted its file")
    check(not os.path.exists(a.file("gone.txt")) and not os.path.exists(a.file("later.txt")),
          "'=' or '-' kept its file")
    check("parse_response: unknown predictor `!', ignored response file `%s.rsp'" % a.outbound(B_HEX) in log,
          "no line for the unknown kind")
    check("parse_response: add file `%s' to queue" % a.file("gone.txt") in log, "the line was not cut at the blank")


def main():
    run_cases((exec_rules_run_with_their_macros_and_never_with_an_unsafe_name,
               deferred_rules_run_once_at_the_end_of_the_session,
               an_announced_request_is_answered_at_once,
               an_unannounced_request_is_answered_at_the_end_of_the_batch,
               a_request_that_several_masks_match_is_answered_once,
               a_command_that_several_masks_match_runs_once_per_file,
               a_stale_response_is_never_acted_on,
               response_kinds_queue_keep_and_delete_files))


if __name__ == "__main__":
    main()
