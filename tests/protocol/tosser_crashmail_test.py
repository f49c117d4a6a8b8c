"""Netmail written by a real tosser (CrashMail II) crosses a mavex session
and is tossed by the same tosser on the other side.

Each site runs crashmail with its own configuration whose outbound is the
site's mavex outbound and whose inbound is the site's secure inbound; the
two nodes know each other with a packet password, so a packet whose header
changed on the way is refused by the receiving tosser ("Wrong password",
renamed *.bad). crashwrite makes a message, crashmail routes it into the
outbound (a BSO netmail packet for the other node), mavex carries the
packets both ways in one session, and crashmail tosses what arrived into
its netmail area. A packet built here (type 2+ header) rides along and
must be tossed as well.

Skipped (exit 0 with a note) when crashmail is not installed.

Usage: python3 tosser_crashmail_test.py <path-to-mavex>
"""

import glob
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_4D, A_HEX, B_4D, B_HEX, FILE_TIME, check, make_file, packet, pair, read, run_cases, skip,  # noqa: E402
                       run_session)

MAVEX = sys.argv[1]
PKT_PASSWORD = "PKTPW1"


class Tosser:
    """crashmail for one mavex site: aka, the peer node, areas under <site>/cm."""

    def __init__(self, site, aka, peer, sysop):
        self.site = site
        self.dir = os.path.join(site.dir, "cm")
        for sub in ("new", "tmp", "netmail", "bad"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        self.aka = aka
        self.peer = peer
        self.sysop = sysop
        self.prefs = os.path.join(self.dir, "crashmail.prefs")
        d = self.dir
        with open(self.prefs, "w") as f:
            f.write('SYSOP "%s"\n' % sysop)
            f.write('LOGFILE "%s/crashmail.log"\nLOGLEVEL 6\n' % d)
            f.write('DUPEFILE "%s/dupes" 200\nDUPEMODE BAD\n' % d)
            f.write('DEFAULTZONE 2\n')
            f.write('INBOUND "%s"\nOUTBOUND "%s"\n' % (site.inbound, site.outbound()))
            f.write('TEMPDIR "%s/tmp"\nCREATEPKTDIR "%s/tmp"\nPACKETDIR "%s"\n' % (d, d, site.outbound()))
            f.write('STATSFILE "%s/stats"\n' % d)
            f.write('AKA %s.0\nDOMAIN "fidonet"\n' % aka)
            f.write('NODE %s.0 "" "%s"\n' % (peer, PKT_PASSWORD))
            f.write('ROUTE "%s.0" "%s.0" %s.0\n' % (peer, peer, aka))
            f.write('NETMAIL "NETMAIL" %s.0 MSG "%s/netmail"\n' % (aka, d))
            f.write('AREA "BAD" %s.0 MSG "%s/bad"\n' % (aka, d))

    def run(self, *args):
        p = subprocess.run(["crashmail", "SETTINGS", self.prefs, *args], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        out = p.stdout.decode("latin-1")
        check(p.returncode == 0, "crashmail %s: status %d: %s" % (" ".join(args), p.returncode, out))
        return out

    def write_netmail(self, to_sysop, subject, text):
        """crashwrite makes the message, crashmail routes it into the mavex outbound."""
        body = os.path.join(self.dir, "body.txt")
        with open(body, "w") as f:
            f.write(text + "\n")
        new = os.path.join(self.dir, "new")
        p = subprocess.run(["crashwrite", "DIR", new, "FROMNAME", self.sysop, "FROMADDR", self.aka,
                            "TONAME", to_sysop, "TOADDR", self.peer, "SUBJECT", subject, "TEXT", body],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        check(p.returncode == 0, "crashwrite: %s" % p.stdout)
        out = self.run("TOSSDIR", new, "NOSECURITY")
        check("Routed netmails:      1" in out, "crashmail did not route the message: %s" % out)

    def messages(self):
        """Texts of the netmail area's messages (1.msg may be the high-water mark)."""
        return [read(p) for p in sorted(glob.glob(os.path.join(self.dir, "netmail", "*.msg")))]


def outbound_packet(site, peer_hex):
    found = glob.glob(site.outbound(peer_hex + ".?ut"))
    check(len(found) == 1, "crashmail wrote %s into the outbound (%s)" % (found, os.listdir(site.outbound())))
    return found[0], read(found[0])


def netmail_written_by_crashmail_crosses_intact_and_is_tossed_on_the_other_side(root):
    a, b = pair(root)
    ta = Tosser(a, "2:5020/1", "2:5020/2", "Sysop A")
    tb = Tosser(b, "2:5020/2", "2:5020/1", "Sysop B")
    ta.write_netmail("Sysop B", "from A", "Hello B, this crossed a mavex session.")
    tb.write_netmail("Sysop A", "from B", "Hello A, the answer crossed too.")
    a_path, a_pkt = outbound_packet(a, B_HEX)
    b_path, b_pkt = outbound_packet(b, A_HEX)

    # A packet built here rides along in another flavour.
    own = packet(A_4D, B_4D, "Built by the test, tossed by crashmail.", subject="own packet",
                 password=PKT_PASSWORD.encode())
    own_path = a.outbound(B_HEX + (".hut" if not a_path.endswith(".hut") else ".dut"))
    make_file(own_path, own, FILE_TIME)

    r = run_session(MAVEX, a, b)
    r.both_ok()
    for path in (a_path, b_path, own_path):
        check(not os.path.exists(path), "%s still in the outbound after the session" % path)

    for site, expected in ((b, [a_pkt, own]), (a, [b_pkt])):
        got = sorted(read(p) for p in glob.glob(os.path.join(site.inbound, "*.pkt")))
        check(got == sorted(expected), "%s received %d packets, not the ones sent" % (site.dir, len(got)))

    for tosser, site, texts in ((tb, b, [b"Hello B, this crossed a mavex session.",
                                         b"Built by the test, tossed by crashmail."]),
                                (ta, a, [b"Hello A, the answer crossed too."])):
        out = tosser.run("TOSS")
        check("Wrong password" not in out and "Bad messages:      0" in out, "crashmail refused: %s" % out)
        check("Imported messages:      %d" % len(texts) in out, "crashmail imported otherwise: %s" % out)
        check(not glob.glob(os.path.join(site.inbound, "*.bad")), "crashmail renamed a packet to .bad")
        check(not glob.glob(os.path.join(site.inbound, "*.pkt")), "packets left untossed")
        messages = tosser.messages()
        for text in texts:
            check(any(text in m for m in messages), "netmail %r not in the area" % text)


def main():
    if not shutil.which("crashmail") or not shutil.which("crashwrite"):
        skip("crashmail is not installed (scripts/setup.sh installs it)")
    run_cases((netmail_written_by_crashmail_crosses_intact_and_is_tossed_on_the_other_side,))


if __name__ == "__main__":
    main()
