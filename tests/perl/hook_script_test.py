"""The hook script run by the embedded interpreter, seen end to end.

Each case writes a real Perl script, names it with `perl-hooks` and runs
`mavex -i` against the scripted binkp peer (or a daemon on loopback), then
checks what the hook changed in the session, the spool and the log:
refused handshakes, a password from the script, the queue emptied and
refilled, received and sent names changed, a vetoed file left in the spool,
log lines rewritten and dropped, errors reported, the functions offered to
scripts, on_exit at the end, the traffic of answering sessions, reloads
forced and refused, a call aborted, and many concurrent sessions.

Usage: python3 hook_script_test.py <path-to-mavex>
"""

import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "protocol"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "net"))
from mavex_env import (A_4D, B_4D, B_ADDR, FILE_TIME, PASSWORD, M_EOB, M_ERR, M_GOT, M_OK, M_SKIP,  # noqa: E402
                       ScriptedCaller, check, content, logged, make_file, mtime, not_logged, packet, pair, read,
                       run_cases)
import daemon_support as ds  # noqa: E402
from binkp_peer import M_ADR, M_NUL, M_PWD, Peer, command_frame  # noqa: E402

MAVEX = sys.argv[1]
B_HEX = "139c0002"


def script(site, body, strict=True):
    path = os.path.join(site.dir, "hooks.pl")
    with open(path, "w") as f:
        f.write(body)
    site.add("perl-hooks %s\n%s" % (path, "perl-strict\n" if strict else ""))
    return path


def answerer(root, body, strict=True):
    a, _ = pair(root)
    script(a, body, strict)
    return a


def login_first(c, password=PASSWORD):
    """Logs the scripted caller in without waiting for mavex's M_ADR.

    With on_handshake defined the answerer sends its addresses only after
    the remote's, so the caller speaks first. Returns the frames up to the
    answer to its password (M_OK or M_ERR) or mavex's close.
    """
    return c.peer.log_in(B_ADDR, password, through_adr=False, until=(M_OK, M_ERR))


def answer(c):
    """mavex's next command frame other than its M_EOB."""
    while True:
        f = c.frame()
        if f.cmd != M_EOB:
            return f


def run_alone(site, timeout=30):
    """mavex -i with nothing on the other end: the start-up and its end."""
    proc = subprocess.run([MAVEX, "-i", site.cfg], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=timeout)
    return proc.returncode, site.log_text() + proc.stderr.decode("latin-1")


def test_missing_script_is_fatal_under_strict(root):
    a, _ = pair(root)
    a.add("perl-hooks %s\nperl-strict\n" % os.path.join(a.dir, "absent.pl"))
    rc, log = run_alone(a)
    check(rc != 0, "start-up went on without its script")
    logged(log, "Cannot open %s: No such file or directory" % os.path.join(a.dir, "absent.pl"))
    logged(log, "error parsing Perl script %s" % os.path.join(a.dir, "absent.pl"))
    not_logged(log, "not built yet")


def test_syntax_error_logged_and_session_runs_without_hooks(root):
    a = answerer(root, "sub on_handshake { return 'refused' }\nthis is not perl (;\n", strict=False)
    c = ScriptedCaller(MAVEX, a).login()
    rc, log = c.end()
    check(rc == 0, "session failed: %s" % log[-1500:])
    logged(log, "Perl error: ")
    not_logged(log, "aborted by Perl on_handshake()")


def test_script_ending_false_loads(root):
    a = answerer(root, "sub on_start { Log('started fine') }\n0;\n")
    rc, log = run_alone(a)
    logged(log, "started fine")
    not_logged(log, "Perl error")


def test_handshake_refused(root):
    a = answerer(root, "sub on_handshake { return \"not today $ip\"; }\n")
    c = ScriptedCaller(MAVEX, a)
    seen = login_first(c)
    check(any(f.is_cmd and f.cmd == M_ERR and f.text == "not today 127.0.0.1" for f in seen),
          "no M_ERR with the script's text: %r" % seen)
    rc, log = c.close()
    logged(log, "aborted by Perl on_handshake(): not today 127.0.0.1")


def test_password_from_script(root):
    # The script gives a password of its own: the peer's answer with the
    # configured one no longer fits.
    a = answerer(root, "sub on_handshake { $passwd = 'from-script'; return undef; }\n")
    c = ScriptedCaller(MAVEX, a)
    seen = login_first(c)
    failed = not any(f.is_cmd and f.cmd == M_OK for f in seen)
    rc, log = c.close()
    check(failed, "login with the configured password succeeded")
    logged(log, "incorrect password")


def test_stale_password_never_applies(root):
    # A $passwd the script set while loading must not replace the session's.
    a = answerer(root, "our $passwd = 'stale';\nsub on_handshake { return undef; }\n")
    c = ScriptedCaller(MAVEX, a)
    seen = login_first(c)
    check(any(f.is_cmd and f.cmd == M_OK and f.text == "secure" for f in seen), "login failed: %r" % seen)
    rc, log = c.end()
    check(rc == 0, "session failed: %s" % log[-1500:])


def test_queue_emptied(root):
    a = answerer(root, "sub after_handshake { @queue = (); return undef; }\n")
    pkt = make_file(a.outbound(B_HEX + ".out"), packet(A_4D, B_4D, "mail\r"), FILE_TIME)
    c = ScriptedCaller(MAVEX, a).login()
    rc, log = c.end()
    check(not [f for f in c.incoming], "files sent after @queue was emptied: %r" % c.incoming)
    check(read(a.outbound(B_HEX + ".out")) == pkt, "the netmail left the spool")


def test_queue_refilled(root):
    a, _ = pair(root)
    extra = a.file("extra.txt")
    make_file(extra, b"refilled by the script", FILE_TIME)
    script(a, "sub after_handshake { @queue = ({ file => '%s', flvr => 'h', action => '' }); return; }\n" % extra)
    c = ScriptedCaller(MAVEX, a).login()
    got = c.receive_files(1)
    check([g["name"] for g in got] == ["extra.txt"], "sent %r" % [g["name"] for g in got])
    check(got[0]["data"] == b"refilled by the script", "content differs")
    c.send(M_GOT, "extra.txt %d %d" % (got[0]["size"], got[0]["time"]))
    c.end()


def test_received_file_renamed(root):
    a = answerer(root, "sub after_recv { $file =~ s/incoming\\.txt$/renamed.txt/; return 1; }\n")
    c = ScriptedCaller(MAVEX, a).login()
    data = content(3000, 7)
    c.offer("incoming.txt", len(data), FILE_TIME)
    c.data(data)
    f = answer(c)
    check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    rc, log = c.end()
    check(read(os.path.join(a.inbound, "renamed.txt")) == data, "renamed file missing")
    check(not os.path.exists(os.path.join(a.inbound, "incoming.txt")), "the old name is there too")


def test_received_file_dropped(root):
    a = answerer(root, "sub after_recv { $file = ''; return 1; }\n")
    c = ScriptedCaller(MAVEX, a).login()
    c.offer("dropme.txt", 100, FILE_TIME)
    c.data(b"x" * 100)
    f = answer(c)
    check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    c.end()
    check(os.listdir(a.inbound) == [], "inbound holds %r" % os.listdir(a.inbound))


def test_received_file_rewritten_as_sed_i_does(root):
    # The hook writes a new file beside $tmpfile and renames it over it:
    # that file is delivered, with the announced time, in one session, and
    # the next file of the session follows.
    a = answerer(root, "sub after_recv {\n"
                       "    system(\"sed s/x/y/g '$tmpfile' > '$tmpfile.new' && mv '$tmpfile.new' '$tmpfile'\");\n"
                       "    return 0;\n"
                       "}\n")
    c = ScriptedCaller(MAVEX, a).login()
    data = b"xox\n" * 750
    later = b"later\n" * 300    # no x: the hook leaves it as it came
    for name, payload in (("sedded.txt", data), ("later.txt", later)):
        c.offer(name, len(payload), FILE_TIME)
        c.data(payload)
        f = answer(c)
        check(f.cmd == M_GOT, "%s: expected M_GOT, got %r" % (name, f))
    rc, log = c.end()
    check(rc == 0, "session failed: %s" % log[-1500:])
    final = os.path.join(a.inbound, "sedded.txt")
    check(read(final) == b"yoy\n" * 750, "the hook's rewrite is not what was delivered")
    check(mtime(final) == FILE_TIME, "time %d" % mtime(final))
    check(read(os.path.join(a.inbound, "later.txt")) == later, "the next file missing")
    check(a.partials() == [], "partials left: %s" % a.partials())
    not_logged(log, "was replaced or moved")


def test_before_recv_skips(root):
    a = answerer(root, "sub before_recv { return $name eq 'skip.me' ? 3 : 0; }\n")
    c = ScriptedCaller(MAVEX, a).login()
    c.offer("skip.me", 10, FILE_TIME)
    f = answer(c)
    check(f.text.startswith("skip.me 10 ") and f.cmd == M_SKIP, "expected M_SKIP, got %r" % f)
    rc, log = c.end()
    logged(log, "skipping skip.me (non-destructive, 10 byte(s), by Perl before_recv)")


def test_send_name_changed(root):
    a, _ = pair(root)
    pkt = make_file(a.outbound(B_HEX + ".out"), packet(A_4D, B_4D, "mail\r"), FILE_TIME)
    script(a, "sub before_send { $name = 'renamed.pkt'; return 0; }\n")
    c = ScriptedCaller(MAVEX, a).login()
    got = c.receive_files(1)
    check(got[0]["name"] == "renamed.pkt", "sent as %r" % got[0]["name"])
    check(got[0]["data"] == pkt, "content differs")
    c.send(M_GOT, "renamed.pkt %d %d" % (got[0]["size"], got[0]["time"]))
    c.end()


def test_vetoed_file_stays_in_spool(root):
    a, _ = pair(root)
    pkt = make_file(a.outbound(B_HEX + ".out"), packet(A_4D, B_4D, "mail\r"), FILE_TIME)
    script(a, "sub before_send { return 1; }\n")
    c = ScriptedCaller(MAVEX, a).login()
    rc, log = c.end()
    check(not c.incoming, "a vetoed file was sent: %r" % c.incoming)
    logged(log, "aborted by Perl before_send()")
    check(os.path.exists(a.outbound(B_HEX + ".out")), "the vetoed packet left the spool")
    check(read(a.outbound(B_HEX + ".out")) == pkt, "the vetoed packet changed")


def test_log_lines_rewritten_and_dropped(root):
    a = answerer(root, r"""
sub on_log {
    if (/binkp init done/) { $_ = ''; return 1; }
    if (/^session closed/) { $_ = 'closed, says the script'; $lvl = 2; return 1; }
    if (/^BEGIN/) { $_ = 'ignored'; return 0; }
    return 0;
}
""")
    c = ScriptedCaller(MAVEX, a).login()
    rc, log = c.end()
    not_logged(log, "binkp init done")
    logged(log, "closed, says the script")
    not_logged(log, "session closed, quitting")
    logged(log, "BEGIN")


def test_hook_errors_reported(root):
    a = answerer(root, r"""
sub on_handshake { die "first line\nsecond line\n"; }
sub after_session { die "no newline here" }
""")
    c = ScriptedCaller(MAVEX, a)
    seen = login_first(c)
    check(any(f.is_cmd and f.cmd == M_OK for f in seen), "a dying on_handshake refused the session: %r" % seen)
    rc, log = c.end()
    check(rc == 0, "a dying hook ended the session: %s" % log[-1500:])
    logged(log, "Perl error: first line")
    logged(log, "Perl error: second line")
    logged(log, "Perl on_handshake error below:")
    logged(log, "  first line")
    logged(log, "  second line")
    # Perl adds " at FILE line N." and a newline: the multi-line form.
    logged(log, "Perl after_session error below:")
    logged(log, "  no newline here at ")


def test_functions_offered(root):
    a = answerer(root, r"""
sub on_start {
    Log("one-arg %s text");
    Log(5, "level five");
    Log(1, 2, 3);
    Log("aeq-same=" . aeq("2:5020/2", "2:5020/2.0"));
    Log("aeq-mask=" . aeq("2:5020/*", "2:5020/77"));
    Log("aeq-none=" . aeq("2:5020/2", "garbage"));
    Log("aeq-bad=" . (defined aeq("garbage", "2:5020/2") ? "def" : "undef"));
    aeq("2:5020/2");
    my @list = ("2:5020/2", "no address", "2:5020/3", "2:5020/2.0");
    my $n = arm(\@list, "2:5020/2");
    Log("arm=$n left=" . join("|", @list));
    arm(\@list);
    arm("text", "2:5020/2");
    msg_send(7, "nowhere");
    msg_send(1);
    mavex_warn("warned\nby hand");
    mavex_warn("a", "b");
}
sub on_handshake { msg_send(0, "hello from the script"); return; }
""")
    c = ScriptedCaller(MAVEX, a)
    login_first(c)
    rc, log = c.end()
    logged(log, "one-arg %s text")
    logged(log, "level five")
    logged(log, "wrong params number to Log (need 1 or 2, exist 3)")
    logged(log, "aeq-same=1")
    logged(log, "aeq-mask=1")
    logged(log, "aeq-none=0")
    logged(log, "aeq-bad=undef")
    logged(log, "aeq() requires 2 or more parameters, 1 exist")
    logged(log, "arm=2 left=no address|2:5020/3")
    logged(log, "arm() requires 2 or more parameters, 1 exist")
    logged(log, "first parameter to arm() should be array reference")
    logged(log, "can't find $__state_")
    logged(log, "wrong params number to msg_send (needs 2, exist 1)")
    logged(log, "Perl error: warned")
    logged(log, "Perl error: by hand")
    check(any(f.is_cmd and f.cmd == M_NUL and "hello from the script" in f.text for f in c.peer.seen),
          "msg_send's frame did not arrive: %r" % c.peer.seen[:12])


def test_config_variables(root):
    a, _ = pair(root)
    a.add("perl-var greeting hello-there\nperl-var log overridden\n")
    script(a, r"""
sub on_start {
    Log("cfg sysname=$config{sysname} greeting=$config{greeting} log=$config{log}");
    Log("addr=@addr");
    Log("node-pwd=" . $node{'2:5020/2@fidonet'}{pwd});
    Log("SECURE=$SECURE BAD_AUTH=$BAD_AUTH");
    eval { $OK = 5 }; Log("const-ro=" . ($@ ? "yes" : "no"));
    eval { $config{sysname} = 'x' }; Log("ro=" . ($@ ? "yes" : "no"));
    $config{mine} = 1; Log("own-key=$config{mine}");
}
""")
    rc, log = run_alone(a)
    logged(log, "cfg sysname=Test a greeting=hello-there log=overridden")
    logged(log, "addr=2:5020/1@fidonet")
    logged(log, "node-pwd=transfer-pw")
    logged(log, "SECURE=2 BAD_AUTH=7")
    logged(log, "const-ro=yes")
    logged(log, "ro=yes")
    logged(log, "own-key=1")


def test_session_variables_and_traffic(root):
    a, _ = pair(root)
    pkt = make_file(a.outbound(B_HEX + ".out"), packet(A_4D, B_4D, "mail\r"), FILE_TIME)
    # The script names $traf_mail in its code: the variable exists from the
    # start, and the answering session's traffic must still reach it.
    script(a, r"""
my $seen = defined $traf_mail ? 'before' : 'none';
sub after_handshake { return undef; }
sub after_session {
    Log("traffic mail=$traf_mail file=$traf_file call=$call rc=$rc he=@he secure=$secure");
    Log("totals rcvd=$files_rcvd/$bytes_rcvd sent=$files_sent/$bytes_sent");
}
""")
    c = ScriptedCaller(MAVEX, a).login()
    got = c.receive_files(1)
    c.send(M_GOT, "%s %d %d" % (got[0]["name"], got[0]["size"], got[0]["time"]))
    rc, log = c.end()
    logged(log, "traffic mail=%d file=0 call=0 rc=1 he=2:5020/2@fidonet secure=2" % len(pkt))
    logged(log, "totals rcvd=0/0 sent=1/%d" % len(pkt))


def test_on_exit_runs_at_exit(root):
    a = answerer(root, "sub on_exit { Log('on_exit ran'); }\n")
    c = ScriptedCaller(MAVEX, a).login()
    rc, log = c.end()
    logged(log, "on_exit ran")


# -- daemons --

def test_call_aborted(root):
    port = ds.free_port()
    node = ds.hooked_node(root, 1, "sub on_call { Log(\"asked for $addr via $hosts\"); return 0; }\n",
                          extra="node %s 127.0.0.1:%d -\n" % (ds.address(2), port))
    node.put_netmail(2)
    with ds.Daemon(MAVEX, node, ["-c", "-P", ds.address(2)]) as d:
        ds.wait_for_log(node, "call aborted by Perl on_call()", timeout=30)
    log = node.log_text()
    logged(log, "asked for 2:5020/2@fidonet via 127.0.0.1:%d" % port)
    not_logged(log, "connected")


def reload_case(root, answer, touch):
    node = ds.hooked_node(root, 1, "sub need_reload { Log(\"need_reload changed=$_ files=@conflist\"); return %d; }\n"
                          "sub config_loaded { Log('config_loaded ran'); }\n" % answer)
    with ds.Daemon(MAVEX, node, ["-s", "-C"]) as d:
        ds.wait_for_log(node, "config_loaded ran", timeout=30)
        ds.wait_for_log(node, "need_reload changed=0", timeout=30)
        if touch:
            later = time.time() + 5
            os.utime(node.cfg, (later, later))
            ds.wait_for_log(node, "need_reload changed=1", timeout=30)
        time.sleep(2.5)
        d.stop()
    return node.log_text()


def test_reload_forced(root):
    log = reload_case(root, 1, False)
    logged(log, "Reloading configuration...")
    check(log.count("config_loaded ran") >= 2, "the new configuration's config_loaded did not run")


def test_reload_refused(root):
    log = reload_case(root, 2, True)
    not_logged(log, "Reloading configuration...")


def quick_session(port, number, results):
    """An unprotected caller: greeting, address, no password, both M_EOB."""
    try:
        p = Peer.connect(port, timeout=60)
        frames = p.greeting()
        frames.append(command_frame(M_ADR, " " + ds.address(number)))
        frames.append(command_frame(M_PWD, "-"))
        p.send_raw(b"".join(frames))
        ok = False
        while True:
            f = p.frame(timeout=60)
            if f is None:
                break
            if f.is_cmd and f.cmd == M_OK:
                ok = True
                p.send(M_EOB)
            if f.is_cmd and f.cmd == M_EOB:
                p.send(M_EOB)
        p.close()
        results.append(ok)
    except Exception as e:  # noqa: BLE001 - the verdict is the list of results
        results.append("session %d: %s" % (number, e))


def test_fifty_concurrent_sessions(root):
    node = ds.hooked_node(root, 1, r"""
my $lines = 0; my $blocks = 0;
sub on_log { $lines++; s/binkp init done/binkp init done (seen by script)/; return 1; }
sub on_recv { $blocks++; return 1; }
""", extra="maxservers 60\n")
    results = []
    with ds.Daemon(MAVEX, node, ["-s"]) as d:
        ds.wait_listening(node.port, timeout=30)
        threads = [threading.Thread(target=quick_session, args=(node.port, 100 + i, results)) for i in range(50)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(180)
        out = d.output()
        d.signal(ds.signal.SIGTERM)
        d.wait(30)
    bad = [r for r in results if r is not True]
    check(len(results) == 50 and not bad, "sessions failed: %r" % bad[:5])
    log = node.log_text()
    check(log.count("binkp init done (seen by script)") >= 50, "on_log did not see every session")
    for word in ("AddressSanitizer", "ThreadSanitizer", "runtime error", "Segmentation"):
        check(word not in out + log, "sanitizer or crash report: %s" % (out + log)[-3000:])


run_cases([
    test_missing_script_is_fatal_under_strict,
    test_syntax_error_logged_and_session_runs_without_hooks,
    test_script_ending_false_loads,
    test_handshake_refused,
    test_password_from_script,
    test_stale_password_never_applies,
    test_queue_emptied,
    test_queue_refilled,
    test_received_file_renamed,
    test_received_file_dropped,
    test_received_file_rewritten_as_sed_i_does,
    test_before_recv_skips,
    test_send_name_changed,
    test_vetoed_file_stays_in_spool,
    test_log_lines_rewritten_and_dropped,
    test_hook_errors_reported,
    test_functions_offered,
    test_config_variables,
    test_session_variables_and_traffic,
    test_on_exit_runs_at_exit,
    test_call_aborted,
    test_reload_forced,
    test_reload_refused,
    test_fifty_concurrent_sessions,
])
