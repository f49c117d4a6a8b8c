#!/usr/bin/env python3
"""mavex -d on a configuration that uses every keyword: each block in its
format, secrets masked, exit status 0 and no start line. Also: the example
configuration passes -d, and configuration errors name their file and line
on the console, inside nested includes too."""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
from e2e import run_cases  # noqa: E402

MAVEX = os.path.abspath(sys.argv[1])
SOURCE = os.environ.get("MAVEX_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(args, cwd):
    env = dict(os.environ)
    env.pop("MAVEX_LOG", None)
    return subprocess.run([MAVEX] + args, cwd=cwd, capture_output=True, text=True,
                          timeout=60, env=env)


def write(path, text):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


EVERY_KEYWORD = """\
include inc.cfg
passwords passwd
log mavex.log
loglevel 5
conlog 1
binlog binlog.dat
fdinhist in.hist
fdouthist out.hist
tzoff 2h
domain fidonet out/outbound 2
domain fido alias-for fidonet
address 2:5020/9999 2:5020/9999.1
sysname "Every Keyword"
listen 127.0.0.1:24555
sysop "Jane Example"
location Testville
nodeinfo 115200,TCP,BINKP
iport 24555
oport 24556
rescan-delay 1h
call-delay 90
timeout 5m
oblksize 8192
maxservers 10
maxclients 5
inbound in
inbound-nonsecure unsec
temp-inbound tmp
node 2:5020/1 127.0.0.1:24556 NodeSecret1,PktSecret1,- f obox ibox -md -bw 10k/20k
defnode * - -nr
kill-dup-partial-files
kill-old-partial-files 1d
kill-old-bsy 12h
percents
minfree 1024
minfree-nonsecure 2048
flag !flags/pkt.flg *.pkt
exec "echo got" *.tic
printq
try 3
hold 10m
hold-skipped 1h
backresolv
pid-file mavex.pid
remove-try-files
proxy proxy.example:3128/puser/ProxySecret
socks socks.example:1080/suser/SocksSecret
ftrans a b
send-if-pwd
root-domain binkp.example
prescan
connect-timeout 30
filebox fbox
brakebox bbox
deletebox
skip secure !100 *.zip
skipmask *.exe
inboundcase lower
deletedirs
overwrite *.tic
dont-send-empty arcmail
rename-style extenstion
share 2:5020/50 2:5020/51 2:5020/52
check-pkthdr unsecure bad
aso
perl-hooks hooks.pl
perl-dll perl.dll
perl-strict
perl-var name value
nolog *idle*
hide-aka 2:5020/9999.1 !1:*
present-aka 2:5020/9999 2:*
zlevel 6
zminsize 2048
zallow *.pkt
zdeny *.zip
limit-rate unsecure 50%% *
"""

D = "\n    "
EXPECTED = {
    "include": D + "main.cfg" + D + "inc.cfg" + D + "passwd",
    "passwords": "[this item cannot be displayed]",
    "log": '"mavex.log"',
    "loglevel": "5",
    "conlog": "1",
    "binlog": '"binlog.dat"',
    "fdinhist": '"in.hist"',
    "fdouthist": '"out.hist"',
    "tzoff": "2h",
    "domain": D + "fidonet out/outbound 2" + D + "fido alias-for fidonet",
    "address": D + "2:5020/9999@fidonet" + D + "2:5020/9999.1@fidonet",
    "sysname": '"Every Keyword"',
    "bindaddr": '"127.0.0.1"',
    "listen": "[this item cannot be displayed]",
    "sysop": '"Jane Example"',
    "location": '"Testville"',
    "nodeinfo": '"115200,TCP,BINKP"',
    "iport": '"24555"',
    "oport": '"24556"',
    "rescan-delay": "1h",
    "call-delay": "1m30s",
    "timeout": "5m",
    "oblksize": "8192",
    "maxservers": "10",
    "maxclients": "5",
    "inbound": '"in"',
    "inbound-nonsecure": '"unsec"',
    "temp-inbound": '"tmp"',
    "node": (D + "0:0/0@defnode        * -,-,- f - - -nr"
             + D + "2:5020/1@fidonet     127.0.0.1:24556 ********,********,- f obox ibox -md -bw 10k/20k"
             + D + "2:5020/2@fidonet     - ******** f - -"
             + D + "2:5020/50@fidonet    - -,-,- f - -"),
    "defnode": "[see 0:0/0@defnode]",
    "kill-dup-partial-files": "[yes]",
    "kill-old-partial-files": "1d",
    "kill-old-bsy": "12h",
    "percents": "[yes]",
    "minfree": "1024",
    "minfree-nonsecure": "2048",
    "flag": D + '[Imm] "flags/pkt.flg" on "*.pkt"',
    "exec": D + '"echo got" on "*.tic"',
    "printq": "[yes]",
    "try": "3",
    "hold": "10m",
    "hold-skipped": "1h",
    "backresolv": "[yes]",
    "pid-file": '"mavex.pid"',
    "remove-try-files": "[yes]",
    "proxy": '"proxy.example:3128/********"',
    "socks": '"socks.example:1080/********"',
    "ftrans": D + '"a" => "b"',
    "send-if-pwd": "[yes]",
    "root-domain": '"binkp.example"',
    "prescan": "[yes]",
    "connect-timeout": "30s",
    "filebox": '"fbox"',
    "brakebox": '"bbox"',
    "deletebox": "[yes]",
    "skip": D + 'secure !100 "*.zip"' + D + 'all !0 "*.exe"',
    "skipmask": D + 'secure !100 "*.zip"' + D + 'all !0 "*.exe"',
    "inboundcase": "lower",
    "deletedirs": "[yes]",
    "overwrite": D + '"*.tic"',
    "dont-send-empty": "[this item cannot be displayed]",
    "rename-style": "extenstion",
    "share": D + "2:5020/50@fidonet 2:5020/51@fidonet 2:5020/52@fidonet",
    "check-pkthdr": "unsecure bad",
    "aso": "[yes]",
    "perl-hooks": '"hooks.pl"',
    "perl-dll": '"perl.dll"',
    "perl-strict": "[yes]",
    "perl-var": "[this item cannot be displayed]",
    "nolog": D + '"*idle*"',
    "hide-aka": D + "[see present-aka]",
    "present-aka": D + "hide-aka 2:5020/9999.1@fidonet !1:*" + D + "present-aka 2:5020/9999@fidonet  2:*",
    "zlevel": "6",
    "zminsize": "2048",
    "zallow": D + "zallow *.pkt" + D + "zdeny *.zip",
    "zdeny": D + "[see zallow]",
    "limit-rate": D + 'unsecure 50% "*"',
}
ORDER = list(EXPECTED)  # written in the keyword table's order


def parse_blocks(out):
    """Splits the dump into (keyword, value) in order; a block's value runs
    over the indented lines that follow its first line."""
    blocks = []
    for line in out.split("\n")[:-1]:
        if line.startswith("    ") and blocks:
            blocks[-1][1] += "\n" + line
            continue
        keyword, value = line[:24].rstrip(), line[25:]
        check(line[:25] == "%-24s " % keyword, "keyword not padded to 24 columns: %r" % line)
        blocks.append([keyword, value])
    return blocks


def test_every_keyword(tmp):
    for d in ("in", "unsec", "tmp", "out/outbound", "obox", "ibox", "fbox", "bbox"):
        os.makedirs(os.path.join(tmp, d), exist_ok=True)
    write(os.path.join(tmp, "main.cfg"), EVERY_KEYWORD)
    write(os.path.join(tmp, "inc.cfg"), "bindaddr 127.0.0.1\n")
    write(os.path.join(tmp, "passwd"), "2:5020/2 PwFileSecret\n")
    r = run(["-d", "main.cfg"], tmp)
    check(r.returncode == 0, "-d exit status %d, stderr %r" % (r.returncode, r.stderr))
    check("BEGIN" not in r.stdout + r.stderr, "-d wrote a start line")
    check(r.stdout.endswith("\n"), "dump does not end with a line end")
    blocks = parse_blocks(r.stdout)
    check([b[0] for b in blocks] == ORDER,
          "keywords out of order or missing: %r" % [b[0] for b in blocks])
    for keyword, value in blocks:
        want = EXPECTED.get(keyword)
        check(value == want, "%s: got %r, want %r" % (keyword, value, want))
    for secret in ("NodeSecret1", "PktSecret1", "PwFileSecret", "ProxySecret", "SocksSecret",
                   "puser", "suser"):
        check(secret not in r.stdout + r.stderr, "secret %s shown" % secret)
    check(not os.path.exists(os.path.join(tmp, "mavex.pid")), "-d wrote the pid file")


def test_example(tmp):
    shutil.copy(os.path.join(SOURCE, "example", "mavex.cfg"), tmp)
    for d in ("inbound", "inbound-nonsecure", "temp-inbound", "outbound", "log"):
        os.makedirs(os.path.join(tmp, "spool", d))
    r = run(["-d", "mavex.cfg"], tmp)
    check(r.returncode == 0, "example -d: status %d, stderr %r" % (r.returncode, r.stderr))
    check(r.stdout.startswith("include "), "example -d printed no dump: %r" % r.stdout[:200])
    check("example-pw" not in r.stdout, "example passwords shown")


BASE = """\
domain fidonet outbound 2
address 2:5020/9999
sysname s
sysop o
location l
nodeinfo n
"""


def test_error_inside_nested_includes(tmp):
    # main.cfg -> inc1 -> ... -> inc8 (eight levels): inc8 has an error on line 3.
    write(os.path.join(tmp, "main.cfg"), BASE + "include inc1\n")
    for i in range(1, 8):
        write(os.path.join(tmp, "inc%d" % i), "# level %d\ninclude inc%d\n" % (i, i + 1))
    write(os.path.join(tmp, "inc8"), "timeout 1m\n\noblksize 4k\n")
    r = run(["-d", "main.cfg"], tmp)
    check(r.returncode == 1, "error: exit status %d" % r.returncode)
    check("inc8: line 3: error in configuration files" in r.stderr,
          "no header naming inc8 line 3: %r" % r.stderr)
    check("4k: expecting a number" in r.stderr, "message missing: %r" % r.stderr)
    check("error in configuration, aborting" in r.stderr, "no abort line: %r" % r.stderr)
    check(r.stdout == "", "dump printed after an error")

    # A ninth level is refused under the name and line of inc8's include.
    write(os.path.join(tmp, "inc8"), "include inc9\n")
    write(os.path.join(tmp, "inc9"), "timeout 1m\n")
    r = run(["-d", "main.cfg"], tmp)
    check(r.returncode == 1, "ninth include: exit status %d" % r.returncode)
    check("inc8: line 1: error in configuration files" in r.stderr,
          "no header naming inc8 line 1: %r" % r.stderr)
    check("too many nested include commands" in r.stderr, "no nesting message: %r" % r.stderr)

    # An error in the main file before any include names the main file.
    write(os.path.join(tmp, "main.cfg"), BASE + "\nfrobnicate\n")
    r = run(["-d", "main.cfg"], tmp)
    check("main.cfg: line 8: error in configuration files" in r.stderr,
          "no header naming main.cfg line 8: %r" % r.stderr)
    check("frobnicate: unknown keyword" in r.stderr, "no unknown keyword message")

    # A missing main file is reported against the command line.
    r = run(["-d", "nosuch.cfg"], tmp)
    check("<command line>: line 0: error in configuration files" in r.stderr,
          "missing main file not reported against the command line: %r" % r.stderr)


def test_accepted_warnings_reach_the_console(tmp):
    # Address lines come before log and conlog: a duplicate on the line
    # itself, or on a later address line, is still shown, and accepted.
    os.makedirs(os.path.join(tmp, "in"), exist_ok=True)
    write(os.path.join(tmp, "main.cfg"),
          BASE.replace("address 2:5020/9999\n", "address 2:5020/9999 2:5020/9999@fidonet\n"
                       "address 2:5020/9999.0\n") +
          "inbound in\nskipmask *.exe\nlog mavex.log\nconlog 2\n")
    r = run(["-d", "main.cfg"], tmp)
    check(r.returncode == 0, "duplicates: exit status %d, stderr %r" % (r.returncode, r.stderr))
    check(r.stderr.count("Duplicate address 2:5020/9999@fidonet in config ignored") == 1 and
          r.stderr.count("Duplicate address 2:5020/9999.0 in config ignored") == 1,
          "duplicate address warnings not on the console: %r" % r.stderr)
    check("main.cfg: line 9: warning: option skipmask is obsolete" in r.stderr,
          "skipmask warning not on the console: %r" % r.stderr)
    check("address                  \n    2:5020/9999@fidonet\nsysname" in r.stdout,
          "not one address kept: %r" % r.stdout[:400])


def main():
    run_cases((test_every_keyword, test_example, test_error_inside_nested_includes,
               test_accepted_warnings_reach_the_console), noted=failures)


if __name__ == "__main__":
    main()
