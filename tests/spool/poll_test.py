#!/usr/bin/env python3
"""mavex -n -P <addr> cfg: the exact poll files in the BSO layout (default
zone, other zone directory, point directory, address completed from the
own address), in the ASO layout, an existing poll left as it is, an unknown
domain reported by name, a text that is no address reported, and the run
ending with "Exit on option '-n'" and status 1."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from e2e import Failure, run_cases  # noqa: E402

MAVEX = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def files_below(top):
    out = []
    for base, dirs, names in os.walk(top):
        for n in names:
            out.append(os.path.relpath(os.path.join(base, n), top))
    return sorted(out)


def config(extra=""):
    return ("domain fidonet out/outbound 2\n"
            "address 2:5020/9999@fidonet\n"
            'sysname "Poll Test"\n'
            'sysop "Jane Example"\n'
            "location Testville\n"
            "nodeinfo 115200,TCP,BINKP\n"
            "log mavex.log\n"
            "loglevel 6\n"
            "conlog 4\n" + extra)


def run(cwd, polls, cfg="mavex.cfg"):
    args = [MAVEX, "-n"]
    for p in polls:
        args += ["-P", p]
    env = dict(os.environ)
    env.pop("MAVEX_LOG", None)
    return subprocess.run(args + [cfg], cwd=cwd, capture_output=True, text=True,
                          timeout=60, env=env, stdin=subprocess.DEVNULL)


def not_wired(result):
    return "polls are not built yet" in result.stderr or "polls: not built yet" in result.stderr


def ends_with_exit_line(result):
    lines = [l for l in result.stderr.replace("\r", "\n").split("\n") if l.strip()]
    return bool(lines) and lines[-1].endswith("Exit on option '-n'")


def bso_case(tmp):
    write(os.path.join(tmp, "mavex.cfg"), config())
    r = run(tmp, ["2:5020/1", "3:633/267", "2:5020/1.7", "5020/42", "1:2/3@othernet",
                  "not-an-address"])
    if not_wired(r):
        raise Failure("the spool's poll maker is not registered at start-up")
    check(r.returncode == 1, "BSO: exit status %d, expected 1" % r.returncode)
    check(ends_with_exit_line(r), "BSO: last console line is not the -n exit: %r" % r.stderr)
    check("othernet: unknown domain" in r.stderr, "BSO: unknown domain not reported: %r" % r.stderr)
    check("`not-an-address' cannot be parsed as a Fido-style address" in r.stderr,
          "BSO: bad address not reported")
    got = files_below(os.path.join(tmp, "out"))
    want = ["outbound.003/0279010b.dlo", "outbound/139c0001.dlo",
            "outbound/139c0001.pnt/00000007.dlo", "outbound/139c002a.dlo"]
    check(got == want, "BSO: poll files %r, expected %r" % (got, want))
    for f in got:
        check(os.path.getsize(os.path.join(tmp, "out", f)) == 0, "BSO: %s is not empty" % f)
    log = open(os.path.join(tmp, "mavex.log")).read()
    for a in ("2:5020/1@fidonet", "3:633/267@fidonet", "2:5020/1.7@fidonet",
              "2:5020/42@fidonet"):
        check("creating a poll for %s (`d' flavour)" % a in log,
              "BSO: no creating line for %s in the log" % a)


def existing_poll_case(tmp):
    write(os.path.join(tmp, "mavex.cfg"), config())
    poll = os.path.join(tmp, "out", "outbound", "139c0001.dlo")
    write(poll, "/files/a.zip\n")
    r = run(tmp, ["2:5020/1"])
    check(r.returncode == 1 and ends_with_exit_line(r), "existing: run did not end with -n")
    check(open(poll).read() == "/files/a.zip\n", "existing: poll content changed")
    check(files_below(os.path.join(tmp, "out")) == ["outbound/139c0001.dlo"],
          "existing: other files made")


def aso_case(tmp):
    write(os.path.join(tmp, "mavex.cfg"), config("aso\n"))
    r = run(tmp, ["2:5020/1", "3:633/267.5"])
    check(r.returncode == 1 and ends_with_exit_line(r), "ASO: run did not end with -n")
    got = files_below(os.path.join(tmp, "out"))
    want = ["outbound/2.5020.1.0.dlo", "outbound/3.633.267.5.dlo"]
    check(got == want, "ASO: poll files %r, expected %r" % (got, want))


def main():
    run_cases((bso_case, existing_poll_case, aso_case), noted=failures)


if __name__ == "__main__":
    main()
