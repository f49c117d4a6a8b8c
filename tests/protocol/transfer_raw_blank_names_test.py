"""`mavex -i` with a scripted peer that writes blanks in names raw.

Some mailers send "M_FILE with space.txt 5000 1797269907 -1": the name is
everything before the trailing fields. (1) Files offered that way are
received under their names, a partial of such a name is resumed in a later
session, and every answer carries the name as the peer wrote it. (2) A
local file with blanks goes out under an escaped net name; a peer that
echoes it with raw blanks in M_GET, M_SKIP and M_GOT is understood. The log
shows net names as they were on the wire, never escaped a second time.

Usage: python3 transfer_raw_blank_names_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (B_HEX, FILE_TIME, M_EOB, M_ERR, M_FILE, M_GET, M_GOT, M_SKIP, ScriptedCaller, check,  # noqa: E402
                       content, flo, flo_lines, logged, make_file, pair, read, run_cases, wait_for)

MAVEX = sys.argv[1]


def no_second_escape(log):
    check("\\x5c" not in log, "a name escaped twice in the log: %r"
          % [line for line in log.splitlines() if "\\x5c" in line][:3])


def offers_with_raw_blanks_are_received_resumed_and_answered_in_their_own_words(root):
    a, _ = pair(root)
    whole = content(9000, "part")
    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    for name, stored in (("with space.txt", "with space.txt"), ("two  blanks\tand tab", "two  blanks_and tab"),
                         ("esc\\x20aped and raw.txt", "esc aped and raw.txt")):
        payload = content(700, name)
        answer = c.send_file(name, payload)
        check(answer.cmd == M_GOT and answer.text == "%s %d %d" % (name, len(payload), FILE_TIME),
              "%r answered with %r" % (name, answer))
        check(read(os.path.join(a.inbound, stored)) == payload, "%r not stored as %r" % (name, stored))
    c.offer("part of it.bin", len(whole), FILE_TIME)
    c.data(whole[:4096])
    wait_for(lambda: any(n.endswith(".dt") and os.path.getsize(os.path.join(a.temp_inbound, n)) == 4096
                         for n in a.partials()), what="the partial's first block")
    rc, log = c.close()
    logged(log, "receiving of part of it.bin interrupted at 4096")
    logged(log, "rcvd msg FILE esc\\x20aped and raw.txt 700 %d 0" % FILE_TIME)
    logged(log, "send message GOT esc\\x20aped and raw.txt 700 %d" % FILE_TIME)
    no_second_escape(log)

    c = ScriptedCaller(MAVEX, a).login()
    c.expect(M_EOB)
    c.offer("part of it.bin", len(whole), FILE_TIME, -1)
    c.expect(M_GET, "part of it.bin %d %d 4096" % (len(whole), FILE_TIME))
    c.offer("part of it.bin", len(whole), FILE_TIME, 4096)
    c.data(whole[4096:])
    c.expect(M_GOT, "part of it.bin %d %d" % (len(whole), FILE_TIME))
    rc, log = c.end()
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-1500:]))
    check(read(os.path.join(a.inbound, "part of it.bin")) == whole, "resumed file differs")
    check(a.partials() == [], "partials left: %s" % a.partials())
    no_second_escape(log)


def raw_echoes_of_an_escaped_net_name_are_understood(root):
    a, _ = pair(root)
    payload = content(5000, "ours")
    local = a.file("with space.txt")
    make_file(local, payload)
    flo(a.outbound(B_HEX + ".flo"), ["^" + local])
    net = "with\\x20space.txt"
    raw = "with space.txt %d %d" % (len(payload), FILE_TIME)

    c = ScriptedCaller(MAVEX, a).login()
    got = c.receive_files(1)
    check(got[0]["name"] == net, "local name with a blank offered as %r" % got[0]["name"])
    c.send(M_GET, raw + " 4000")
    f = c.expect(M_FILE)
    check(f.text == "%s %d %d 4000" % (net, len(payload), FILE_TIME), "M_GET answered with %r" % f.text)
    again = c.receive_files(2)
    check(again[-1]["data"] == payload[4000:], "resent from 4000: %d bytes" % len(again[-1]["data"]))
    c.send(M_SKIP, raw)
    c.expect(M_EOB)
    rc, log = c.end()
    logged(log, "%s skipped by remote" % net)
    logged(log, "send message FILE %s %d %d 0" % (net, len(payload), FILE_TIME))
    check("M_GET: cannot parse args" not in log and "M_SKIP: cannot parse args" not in log, "raw names refused")
    check(os.path.exists(local) and flo_lines(a.outbound(B_HEX + ".flo")) == ["^" + local],
          "a skipped file must stay in the spool")
    no_second_escape(log)

    c = ScriptedCaller(MAVEX, a).login()
    c.receive_files(1)
    c.send(M_GOT, raw)
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-1500:]))
    check(not os.path.exists(local), "confirmed file was not removed")
    logged(log, "sent: %s (%d" % (local, len(payload)))
    check(M_ERR not in [f.cmd for f in c.peer.seen if f.is_cmd], "mavex sent M_ERR")
    no_second_escape(log)


def main():
    run_cases((offers_with_raw_blanks_are_received_resumed_and_answered_in_their_own_words,
               raw_echoes_of_an_escaped_net_name_are_understood))


if __name__ == "__main__":
    main()
