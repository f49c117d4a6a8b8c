"""The packet header check (check-pkthdr) of packets received in a session.

The scripted caller (2:5020/2, password session) sends packets to `mavex -i`
of site A: packets written by a real tosser (CrashMail II: its type-2+
packet, and the same packet with its capability word cleared, as a plain
type-2 tosser writes it), one the tosser wrote for a foreign node, and
hand-made headers (cut short, wrong version, a point's packet in both 2+
forms, nets and nodes above 32767). A packet whose origin is not among the
caller's addresses is stored with the configured extension in place of
".pkt", its data unchanged; the address type of the check-pkthdr line and
the node options -hc and -nohc decide whether a session is checked at all.

Skipped when crashmail is not installed.

Usage: python3 records_pkthdr_test.py <path-to-mavex>
"""

import glob
import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (M_EOB, M_GOT, ScriptedCaller, Site, check, pair, read, run_cases, skip)  # noqa: E402

MAVEX = sys.argv[1]


def crashmail_packet(root, aka):
    """The netmail packet CrashMail II writes at `aka` for 2:5020/1."""
    from tosser_crashmail_test import Tosser
    site = Site(root, "tosser-" + aka.replace(":", "-").replace("/", "-"), aka + "@fidonet")
    Tosser(site, aka, "2:5020/1", "Sysop T").write_netmail("Sysop A", "check", "Header check test.")
    found = glob.glob(site.outbound("*.?ut"))
    check(len(found) == 1, "crashmail wrote %r" % found)
    data = read(found[0])
    check(struct.unpack("<H", data[18:20])[0] == 2 and data[44] & 1, "crashmail did not write a 2+ packet")
    return data


def plain_type2(data):
    """The same packet as a type-2 tosser writes it: no capability word."""
    return data[:40] + b"\0" * 6 + data[46:]


def header(version=2, onode=2, onet=5020, aux=0, point=0, zone=2):
    """A type-2+ header from zone:net/node.point to 2:5020/1, and a message end."""
    h = struct.pack("<12H", onode, 1, 2024, 0, 1, 12, 0, 0, 0, version, onet & 0xFFFF, 5020)
    h += bytes([0xFE, 0]) + b"\0" * 8 + struct.pack("<HHH", zone, 2, aux)
    h += bytes([0x00, 0x01, 0, 0, 0x01, 0x00]) + struct.pack("<4H", zone, 2, point, 0) + b"\0" * 4
    assert len(h) == 58
    return h + b"\0\0"


def exchange(root, name, packets, a_extra, node_opts="", akas=()):
    """One session sending packets {netname: data}; (site, log)."""
    a, _ = pair(os.path.join(root, name), a_extra=a_extra, a_node_opts=node_opts)
    c = ScriptedCaller(MAVEX, a, akas=akas).login()
    c.expect(M_EOB)     # nothing is queued for the caller
    for netname, data in packets.items():
        f = c.send_file(netname, data)
        check(f.cmd == M_GOT, "%s: expected M_GOT, got %r" % (netname, f))
    rc, log = c.end()
    check(rc == 0, "mavex status %d: %s" % (rc, log[-1500:]))
    return a, log


def stored(site, packets, renamed, ext):
    """Every packet is in the inbound with its data; the renamed ones under ext."""
    names = sorted(os.listdir(site.inbound))
    expected = sorted(n[:-3] + ext if n in renamed else n for n in packets)
    check(names == expected, "inbound holds %r, not %r" % (names, expected))
    for n, data in packets.items():
        final = n[:-3] + ext if n in renamed else n
        check(read(os.path.join(site.inbound, final)) == data, "%s changed on the way" % final)


def packets_from_a_tosser_and_hand_made_headers_are_judged_by_their_origin(root):
    own = crashmail_packet(root, "2:5020/2")
    packets = {
        "0000plus.pkt": own,
        "000type2.pkt": plain_type2(own),
        "0foreign.pkt": crashmail_packet(root, "2:5020/9"),
        "000short.pkt": own[:57],
        "0version.pkt": header(version=3),
        "00point.pkt": header(point=5),
        "00fsc48.pkt": header(onet=-1, aux=5020, point=7),
        "0zone3.pkt": header(zone=3),
        "notapkt.zip": header(onode=9),
    }
    a, log = exchange(root, "all", packets, "check-pkthdr bad\n")
    stored(a, packets, {"0foreign.pkt", "000short.pkt", "0version.pkt", "00point.pkt", "00fsc48.pkt",
                        "0zone3.pkt"}, "bad")
    for line in ("pkt addr is 2:5020/2.0 for 0000plus.pkt",
                 "pkt addr is -1:5020/2.-1 for 000type2.pkt",
                 "bad pkt addr: 2:5020/9.0 (file 0foreign.pkt)",
                 "header check failed for 000short.pkt",
                 "pkt 0version.pkt version is 3, expected 2; header check failed",
                 "bad pkt addr: 2:5020/2.5 (file 00point.pkt)",
                 # The origin net of a point's FSC-0048 packet is its auxiliary net.
                 "bad pkt addr: 2:5020/2.7 (file 00fsc48.pkt)",
                 "bad pkt addr: 3:5020/2.0 (file 0zone3.pkt)"):
        check(line in log, "log lacks %r" % line)
    check("pkt addr is 2:5020/9.0 for notapkt.zip" not in log and "(file notapkt.zip)" not in log,
          "a .zip was checked")


def nets_and_nodes_above_32767_are_compared_whole(root):
    # The caller presents 2:5020/2 and 2:5020/40000; a 16-bit header field
    # holds numbers up to 65535.
    own = crashmail_packet(root, "2:5020/40000")
    packets = {
        "00040000.pkt": own,
        "0t40000.pkt": plain_type2(own),
        "0net40000.pkt": header(onet=40000),
        "0net65534.pkt": header(onet=65534),
        "0n40001.pkt": header(onode=40001),
    }
    a, log = exchange(root, "high", packets, "check-pkthdr bad\n", akas=("2:5020/40000@fidonet",))
    stored(a, packets, {"0net40000.pkt", "0net65534.pkt", "0n40001.pkt"}, "bad")
    for line in ("pkt addr is 2:5020/40000.0 for 00040000.pkt",
                 "pkt addr is -1:5020/40000.-1 for 0t40000.pkt",
                 "bad pkt addr: 2:40000/2.0 (file 0net40000.pkt)",
                 "bad pkt addr: 2:65534/2.0 (file 0net65534.pkt)",
                 "bad pkt addr: 2:5020/40001.0 (file 0n40001.pkt)"):
        check(line in log, "log lacks %r" % line)


def the_address_type_and_the_node_options_decide_whether_a_session_is_checked(root):
    foreign = crashmail_packet(root, "2:5020/9")
    packets = {"0foreign.pkt": foreign}
    # (name, check-pkthdr line, node options, renamed to)
    cases = (
        ("unsecure", "check-pkthdr unsecure bad", "", None),       # the session has a password
        ("secure", "check-pkthdr secure badpacket", "", "bad"),    # cut to the old extension's length
        ("listed", "check-pkthdr listed b", "", "b"),              # the caller has a node line
        ("unlisted", "check-pkthdr unlisted bad", "", None),
        ("nohc", "check-pkthdr bad", "-nohc", None),
        ("hc", "check-pkthdr unsecure bad", "-hc", "bad"),         # forced on
        ("none", "", "-hc", None),                                 # no check configured
    )
    for name, line, opts, ext in cases:
        a, log = exchange(root, name, packets, line + "\n", opts)
        stored(a, packets, {"0foreign.pkt"} if ext else set(), ext or "pkt")
        checked = "pkt addr is 2:5020/9.0 for 0foreign.pkt" in log
        check(checked == (ext is not None), "%s: checked %s" % (name, checked))


def main():
    if not shutil.which("crashmail") or not shutil.which("crashwrite"):
        skip("crashmail is not installed (scripts/setup.sh installs it)")
    run_cases((packets_from_a_tosser_and_hand_made_headers_are_judged_by_their_origin,
               nets_and_nodes_above_32767_are_compared_whole,
               the_address_type_and_the_node_options_decide_whether_a_session_is_checked))


if __name__ == "__main__":
    main()
