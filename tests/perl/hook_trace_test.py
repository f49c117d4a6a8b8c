"""The trace lines of the hook callers, seen end to end.

One answering session whose script defines the hooks of the start-up, the
end and the session (all but on_handshake, which would make the answerer
wait for the caller's addresses); a file goes each way. Every caller logs
its entry and end lines through the one hook caller, with the texts each
hook's row gives them: the interpreter named on most entry lines, not on
on_start's, config_loaded's and on_exit's; setup_rlimit's entry line says
perl_set_rlimit().

Usage: python3 hook_trace_test.py <path-to-mavex>
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "protocol"))
from mavex_env import (A_4D, B_4D, FILE_TIME, M_EOB, M_GOT, ScriptedCaller, check, content,  # noqa: E402
                       logged, make_file, packet, pair, run_cases)

MAVEX = sys.argv[1]
B_HEX = "139c0002"

SCRIPT = "".join("sub %s { return %s; }\n" % (name, result) for name, result in [
    ("on_start", "undef"), ("config_loaded", "undef"), ("on_exit", "undef"), ("on_log", "0"),
    ("after_handshake", "undef"), ("after_session", "undef"),
    ("before_recv", "0"), ("after_recv", "0"), ("before_send", "0"), ("after_sent", "0"),
    ("on_send", "1"), ("on_recv", "1"), ("setup_rlimit", "0"),
])

WITH_PERL = ["on_log", "after_handshake", "after_session", "before_recv", "after_recv",
             "before_send", "after_sent", "on_send", "on_recv"]


def test_every_caller_traces_its_entry_and_end(root):
    a, _ = pair(root)
    path = os.path.join(a.dir, "hooks.pl")
    with open(path, "w") as f:
        f.write(SCRIPT)
    a.add("perl-hooks %s\nperl-strict\n" % path)
    pkt = make_file(a.outbound(B_HEX + ".out"), packet(A_4D, B_4D, "mail\r"), FILE_TIME)
    c = ScriptedCaller(MAVEX, a).login()
    got = c.receive_files(1)
    c.send(M_GOT, "%s %d %d" % (got[0]["name"], got[0]["size"], got[0]["time"]))
    f = c.send_file("incoming.txt", content(300, 3))
    while f.cmd == M_EOB:
        f = c.frame()
    check(f.cmd == M_GOT, "expected M_GOT, got %r" % f)
    rc, log = c.end()
    check(rc == 0, "session failed: %s" % log[-1500:])
    check(got[0]["data"] == pkt, "the netmail differs")
    for name in ["on_start", "config_loaded"]:
        logged(log, "perl_%s()\n" % name)
        logged(log, "perl_%s() end\n" % name)
    logged(log, "perl_on_exit(), perl\n")
    logged(log, "perl_on_exit() end\n")
    for name in WITH_PERL:
        check(re.search(r"perl_%s\(\), perl=(0x[0-9a-f]+|\(nil\))\n" % name, log),
              "log lacks perl_%s()'s entry line" % name)
        logged(log, "perl_%s() end\n" % name)
    check(re.search(r"perl_set_rlimit\(\), perl=0x[0-9a-f]+\n", log), "log lacks setup_rlimit's entry line")
    logged(log, "perl_setup_rlimit() end\n")


run_cases([
    test_every_caller_traces_its_entry_and_end,
])
