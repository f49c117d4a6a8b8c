#!/usr/bin/env python3
"""End to end: the command line of the built mavex, its texts and exit statuses."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from e2e import run_cases  # noqa: E402

MAVEX = os.path.abspath(sys.argv[1])

USAGE = """usage: mavex [-CcTpqrsvmh] [-P node] [-S name] [-t cmd] config
  -C       reload on config change
  -c       run client only
  -i       run server on stdin/stdout pipe (by inetd or other)
  -f node  run server protected session with this node
  -a ip    assume remote address when running with '-i' switch
  -T       minimize to Tray
  -t cmd   (start|stop|restart|status|install|uninstall) service
  -S name  set WindowsNT service name
  -P node  poll a node
  -p       run client only, poll, quit
  -q       be quiet
  -r       disable crypt traffic
  -s       run server only
  -v       be verbose / dump version and quit
  -vv      dump version with compilation flags and quit
  -d       dump parsed config and exit
  -m       disable CRAM-MD5 authorization
  -n       don't run mavex-client and mavex-server (check config, make polls)
  -h       print this help

"""

VERSION_RE = r"Mavex 1\.1a-117 \([A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}/Linux\)\n"
VV_TAIL = ("Compilation flags: linux, zlib, perl, https, ntlm, amiga_4d_outbound, bwlim.\n"
           "Facilities: fts5004 rfc2553emu\n"
           r"Build properties: time_t 64-bit, perl [0-9]+\.[0-9]+\.[0-9]+\n")


def console_line(marker, text):
    """A console line of the logger: thirty blanks, CR, marker, time, thread."""
    return " " * 30 + "\r" + re.escape(marker) + r" [0-9]{2}:[0-9]{2} \[[0-9]+\] " + re.escape(text) + "\n"


failures = []


def run(args, env_extra=None, cwd=None):
    env = {k: v for k, v in os.environ.items() if k not in ("MAVEX_LOG", "SSH_CONNECTION")}
    env.update(env_extra or {})
    # Bytes, decoded by hand: text mode would turn the console's "\r" into "\n".
    r = subprocess.run([MAVEX] + args, capture_output=True, timeout=60,
                       env=env, cwd=cwd, stdin=subprocess.DEVNULL)
    r.stdout = r.stdout.decode()
    r.stderr = r.stderr.decode()
    return r


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def expect(name, args, status, stdout=None, stderr=None, stdout_re=None, stderr_re=None):
    r = run(args)
    detail = f"status {r.returncode} stdout {r.stdout!r} stderr {r.stderr!r}"
    check(name + " status", r.returncode == status, detail)
    if stdout is not None:
        check(name + " stdout", r.stdout == stdout, detail)
    if stderr is not None:
        check(name + " stderr", r.stderr == stderr, detail)
    if stdout_re is not None:
        check(name + " stdout", re.fullmatch(stdout_re, r.stdout) is not None, detail)
    if stderr_re is not None:
        check(name + " stderr", re.fullmatch(stderr_re, r.stderr) is not None, detail)
    return r


def test_usage_and_version(_root):
    r = expect("no arguments", [], 1, stderr="")
    check("usage starts with the option lines", r.stdout.startswith(USAGE), repr(r.stdout))
    check("usage ends with closing lines", len(r.stdout) > len(USAGE) and r.stdout.endswith("\n"))
    for args in (["-h"], ["--help"], ["-h", "mavex.cfg"], ["--help", "mavex.cfg"]):
        expect(f"help {args}", args, 1, stdout=r.stdout, stderr="")
    expect("-v", ["-v"], 0, stderr="", stdout_re=VERSION_RE)
    for args in (["-vv"], ["-v", "-v"], ["-vvv"]):
        expect(f"version {args}", args, 0, stderr="", stdout_re=VERSION_RE + VV_TAIL)


def test_scanner_errors(_root):
    expect("unknown letter", ["-x"], 1, stdout="", stderr=f"{MAVEX}: illegal option -- x\n")
    expect("unknown letter in a group", ["-cx", "mavex.cfg"], 1, stdout="",
           stderr=f"{MAVEX}: illegal option -- x\n")
    expect("missing argument", ["-c", "-P"], 1, stdout="",
           stderr=f"{MAVEX}: option requires an argument -- P\n")
    expect("-u", ["-u", "mavex.cfg"], 1, stdout="", stderr="")


def test_fatal_command_lines(_root):
    rows = [
        (["--foo"], "mavex: --foo: unknown command line switch"),
        (["-"], "mavex: -: unknown command line switch"),
        (["--helpme"], "mavex: --helpme: unknown command line switch"),
        (["-t", "START", "mavex.cfg"], "mavex: '-t': invalid argument 'START'"),
        (["-t", "start", "-t", "stop", "mavex.cfg"], "mavex: multiple '-t' switch"),
        (["-S", "one", "-S", "two", "mavex.cfg"],
         "mavex: '-S two': service name specified before, can't overwrite!"),
        (["-t", "install"], "mavex: invalid command line: config name must be specified"),
        (["-c"], "mavex: invalid command line: config name must be specified"),
        (["-p", "-s", "mavex.cfg"], "-p and -s cannot be used together"),
    ]
    for args, text in rows:
        expect(f"fatal {args}", args, 1, stdout="", stderr_re=console_line("!", text))


def test_extra_parameters(_root):
    r = run(["mavex.cfg", "-c", "more"])
    check("extra parameters status", r.returncode == 1, repr(r))
    check("extra parameters warning",
          re.match(console_line("?", "Extra parameters ignored"), r.stderr) is not None, repr(r.stderr))


FILE_FATAL = (r"\n! [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{2}:[0-9]{2}:[0-9]{2} "
              r"\[[0-9]+\] mavex: --foo: unknown command line switch\n")


def test_fatal_line_in_mavex_log_file(tmp):
    log = os.path.join(tmp, "mavex.log")
    r = run(["--foo"], env_extra={"MAVEX_LOG": log})
    check("logged fatal status", r.returncode == 1, repr(r))
    with open(log, newline="") as f:
        text = f.read()
    check("log file line after an empty line", re.fullmatch(FILE_FATAL, text) is not None, repr(text))
    # In -i mode the console stays silent; the file still gets the line,
    # again after an empty line: a new run.
    r = run(["-i", "--foo"], env_extra={"MAVEX_LOG": log})
    check("-i fatal status", r.returncode == 1, repr(r))
    check("-i fatal console", r.stderr == "" and r.stdout == "", repr(r))
    with open(log, newline="") as f:
        text = f.read()
    check("-i fatal in file", re.fullmatch(FILE_FATAL * 2, text) is not None, repr(text))


def main():
    run_cases((test_usage_and_version, test_scanner_errors, test_fatal_command_lines, test_extra_parameters,
               test_fatal_line_in_mavex_log_file), noted=failures)


if __name__ == "__main__":
    main()
