"""The hook script's interpreters from start to end, seen end to end.

A fatal line (`Log(0, ...)`) from any hook ends the process with status 1
by the usual exit: the exit handler runs, busy flags and the pid file go,
`on_exit` still runs, and nothing crashes on the way, whether the hook ran
in the main interpreter (start-up, every hook of a `mavex -i` session, the
daemon's reload check) or in a session thread's clone. A relative
`perl-hooks` name is loaded from the working directory, and a name that
cannot be loaded (a directory) fails the start. A script's END block runs
once, when the main interpreter ends, however many sessions cloned it.

Usage: python3 script_lifecycle_test.py <path-to-mavex>
"""

import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "protocol"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "net"))
from mavex_env import (A_4D, B_4D, B_ADDR, FILE_TIME, PASSWORD, M_EOB, M_FILE, M_GOT, M_OK,  # noqa: E402
                       PeerError, ScriptedCaller, check, logged, make_file, not_logged, packet, pair,
                       run_cases)
import daemon_support as ds  # noqa: E402
from binkp_peer import M_ADR, M_PWD, Peer, command_frame, data_frame  # noqa: E402

MAVEX = os.path.abspath(sys.argv[1])
B_HEX = "139c0002"
CRASH_WORDS = ("Sanitizer", "runtime error", "Segmentation", "panic")
ON_EXIT = "sub on_exit { Log('on_exit ran'); }\n"


def fatal_script(hook):
    """A script whose hook logs a fatal line (on_log: at the session's address line)."""
    if hook == "on_log":
        body = "sub on_log { Log(0, 'fatal from on_log') if /^addr: /; return 0; }\n"
    else:
        body = "sub %s { Log(0, 'fatal from %s'); return 0; }\n" % (hook, hook)
    return body + ON_EXIT


def write_script(site, body, name="hooks.pl"):
    path = os.path.join(site.dir, name)
    with open(path, "w") as f:
        f.write(body)
    return path


def check_fatal_exit(rc, log, output, hook, on_exit=True):
    """Status 1, the fatal line, then the exit handler (and on_exit), no crash.

    A daemon's manager or session thread still holds its configuration when
    it logs the fatal line, so there the exit handler's release is not the
    last one and on_exit is left to the end of the process."""
    check(rc == 1, "status %s after a fatal line from %s; log tail %r" % (rc, hook, log[-1500:]))
    fatal = re.search(r"^! .* fatal from %s$" % hook, log, re.M)
    check(fatal is not None, "no fatal line from %s in %r" % (hook, log[-1500:]))
    after = log[fatal.end():]
    check("exitfunc()" in after, "the exit handler did not run after the fatal line")
    if on_exit:
        check("on_exit ran" in after, "on_exit did not run after the fatal line")
    for word in CRASH_WORDS:
        check(word not in output, "crash report: %s" % output[-3000:])


def session_until_closed(c):
    """A whole session (login, a file each way, both M_EOB) for as long as mavex
    keeps the connection: a fatal line may end it at any step."""
    peer = c.peer
    try:
        answer = peer.log_in(B_ADDR, PASSWORD, through_adr=False, until=(M_OK,))
        if not answer or answer[-1].cmd != M_OK:
            return
        ours = b"x" * 100
        peer.send_raw(command_frame(M_FILE, "incoming.txt %d %d 0" % (len(ours), FILE_TIME)) + data_frame(ours)
                      + command_frame(M_EOB))
        incoming, got = None, b""
        while True:
            f = peer.frame()
            if f is None:
                return
            if not f.is_cmd:
                got += f.body
                if incoming and len(got) >= incoming[1]:
                    peer.send(M_GOT, "%s %d %s" % tuple(incoming))
                    incoming = None
            elif f.cmd == M_FILE:
                words = f.text.split(" ")
                incoming, got = [words[0], int(words[1]), words[2]], b""
            elif f.cmd == M_EOB:
                peer.send(M_EOB)
    except (PeerError, OSError):
        return


def fatal_line_from_a_hook_of_a_single_session(root, hook):
    a, _ = pair(root)
    make_file(a.outbound(B_HEX + ".out"), packet(A_4D, B_4D, "mail\r"), FILE_TIME)
    a.add("perl-hooks %s\nperl-strict\n" % write_script(a, fatal_script(hook)))
    c = ScriptedCaller(MAVEX, a)
    session_until_closed(c)
    rc, out = c.close()
    log = a.log_text()
    check_fatal_exit(rc, log, out, hook)
    left = [n for n in os.listdir(a.outbound()) if n.endswith((".bsy", ".csy"))]
    check(not left, "busy flags left behind: %r" % left)


def unprotected_session(port, number):
    """A caller without a password through both M_EOB; True when it got M_OK."""
    p = Peer.connect(port, timeout=30)
    try:
        frames = p.greeting()
        frames.append(command_frame(M_ADR, " " + ds.address(number)))
        frames.append(command_frame(M_PWD, "-"))
        p.send_raw(b"".join(frames))
        ok = False
        while True:
            f = p.frame()
            if f is None:
                return ok
            if f.is_cmd and f.cmd == M_OK:
                ok = True
                p.send(M_EOB)
            elif f.is_cmd and f.cmd == M_EOB:
                p.send(M_EOB)
    except (PeerError, OSError):
        return False
    finally:
        p.close()


def fatal_line_from_the_daemons_reload_check(root):
    node = ds.hooked_node(root, 1, fatal_script("need_reload"))
    with ds.Daemon(MAVEX, node, ["-s", "-C"]) as d:
        rc = d.wait(60)
        out = d.output()
    check_fatal_exit(rc, node.log_text(), out, "need_reload", on_exit=False)
    check(not os.path.exists(node.pid_file), "the pid file was left behind")


def fatal_line_from_a_session_threads_clone(root):
    node = ds.hooked_node(root, 1, fatal_script("after_handshake"))
    with ds.Daemon(MAVEX, node, ["-s"]) as d:
        ds.wait_listening(node.port, timeout=30)
        unprotected_session(node.port, 7)
        rc = d.wait(60)
        out = d.output()
    check_fatal_exit(rc, node.log_text(), out, "after_handshake", on_exit=False)
    check(not os.path.exists(node.pid_file), "the pid file was left behind")
    check(node.flags() == [], "busy flags left behind: %r" % node.flags())


# -- the script's name --

def run_alone_in(site, cwd):
    proc = subprocess.run([MAVEX, "-i", site.cfg], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=60, cwd=cwd)
    return proc.returncode, site.log_text() + proc.stderr.decode("latin-1")


def relative_name_loads_from_the_working_directory(root, name):
    a, _ = pair(root)
    os.makedirs(os.path.join(a.dir, "scripts"))
    write_script(a, "sub on_start { Log('loaded from the working directory'); }\n", name)
    a.add("perl-hooks %s\nperl-strict\n" % name)
    rc, log = run_alone_in(a, a.dir)
    check(rc == 0, "status %d: %r" % (rc, log[-1500:]))
    logged(log, "loaded from the working directory")
    not_logged(log, "Perl error")


def name_that_cannot_be_loaded_fails_the_start(root, name, reason):
    a, _ = pair(root)
    os.makedirs(os.path.join(a.dir, "scripts"))
    a.add("perl-hooks %s\nperl-strict\n" % name)
    rc, log = run_alone_in(a, a.dir)
    check(rc == 1, "status %d with perl-hooks %s: %r" % (rc, name, log[-1500:]))
    logged(log, "Cannot open %s: %s" % (name, reason))
    logged(log, "error parsing Perl script %s" % name)
    not_logged(log, "perl_init(): end")


def name_that_cannot_be_loaded_leaves_no_hooks_without_strict(root):
    a, _ = pair(root)
    folder = os.path.join(a.dir, "scripts")
    os.makedirs(folder)
    a.add("perl-hooks %s\n" % folder)
    c = ScriptedCaller(MAVEX, a).login()
    rc, log = c.end()
    check(rc == 0, "session failed: %r" % log[-1500:])
    logged(log, "Cannot open %s: Is a directory" % folder)
    not_logged(log, "perl_init(): end")


# -- END blocks --

def end_block_runs_once_for_many_sessions(root):
    node = ds.hooked_node(root, 1, "END { Log('END block ran'); }\nsub after_session { }\n")
    with ds.Daemon(MAVEX, node, ["-s"]) as d:
        ds.wait_listening(node.port, timeout=30)
        for number in (11, 12, 13):
            check(unprotected_session(node.port, number), "session %d failed" % number)
        ds.wait_for_log(node, "perl_done_clone(): destructing clone", timeout=30, count=3)
        time.sleep(0.5)
        check(node.log_text().count("END block ran") == 0, "a session's clone ran the END block")
        d.signal(ds.signal.SIGTERM)
        rc = d.wait(30)
    log = node.log_text()
    check(rc == 0, "status %d" % rc)
    check(log.count("END block ran") == 1, "END block ran %d times" % log.count("END block ran"))
    check(log.index("END block ran") > log.index("perl_done(): destructing perl"),
          "END block ran before the main interpreter ended")


run_cases([
    (fatal_line_from_a_hook_of_a_single_session, "on_start"),
    (fatal_line_from_a_hook_of_a_single_session, "config_loaded"),
    (fatal_line_from_a_hook_of_a_single_session, "on_handshake"),
    (fatal_line_from_a_hook_of_a_single_session, "after_handshake"),
    (fatal_line_from_a_hook_of_a_single_session, "on_send"),
    (fatal_line_from_a_hook_of_a_single_session, "on_recv"),
    (fatal_line_from_a_hook_of_a_single_session, "on_log"),
    (fatal_line_from_a_hook_of_a_single_session, "before_recv"),
    (fatal_line_from_a_hook_of_a_single_session, "after_recv"),
    (fatal_line_from_a_hook_of_a_single_session, "before_send"),
    (fatal_line_from_a_hook_of_a_single_session, "setup_rlimit"),
    (fatal_line_from_a_hook_of_a_single_session, "after_sent"),
    (fatal_line_from_a_hook_of_a_single_session, "after_session"),
    fatal_line_from_the_daemons_reload_check,
    fatal_line_from_a_session_threads_clone,
    (relative_name_loads_from_the_working_directory, "hooks.pl"),
    (relative_name_loads_from_the_working_directory, "scripts/hooks.pl"),
    (name_that_cannot_be_loaded_fails_the_start, "scripts", "Is a directory"),
    (name_that_cannot_be_loaded_fails_the_start, "absent.pl", "No such file or directory"),
    name_that_cannot_be_loaded_leaves_no_hooks_without_strict,
    end_block_runs_once_for_many_sessions,
])
