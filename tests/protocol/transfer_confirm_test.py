"""`mavex -i` sending to a scripted receiver changes its spool only on M_GOT.

The answerer has a netmail packet, a flow list with "^", "#" and plain lines
and a filebox file for the caller. The scripted receiver takes every byte
and then (1) lets the sender be killed with SIGKILL: the spool must be as it
was; (2) in a new session confirms the files one at a time: each M_GOT has
exactly its own effect, an M_SKIP has none, and the flow list stays with the
skipped line unmarked; (3) a third session sends only the skipped file and
the list goes away.

Usage: python3 transfer_confirm_test.py <path-to-mavex>
"""

import glob
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_4D, B_4D, B_BOX, B_HEX, FILE_TIME, M_EOB, M_FILE, M_GOT, M_SKIP, ScriptedCaller,  # noqa: E402
                       check, flo, flo_lines, make_file, packet, pair, read, run_cases, tree, wait_for)

MAVEX = sys.argv[1]


def spool(site):
    """The sender's spool without busy flags (the session's own marks)."""
    state = {}
    for top in (site.outbound(), site.files, site.boxes):
        for rel, data in tree(top).items():
            if not rel.endswith((".bsy", ".csy")):
                state[os.path.join(top, rel)] = data
    return state


class Spool:
    def __init__(self, a):
        self.a = a
        self.pkt_path = a.outbound(B_HEX + ".out")
        self.pkt = make_file(self.pkt_path, packet(A_4D, B_4D, "confirm me\r" * 20), FILE_TIME)
        self.files = {}
        self.times = {}
        for i, (name, size) in enumerate((("del.bin", 9000), ("trunc.txt", 5000), ("keep.dat", 4096),
                                          ("later.zip", 3000), ("empty.txt", 0))):
            self.files[name] = make_file(a.file(name), size, FILE_TIME + 2 + 2 * i)
            self.times[name] = FILE_TIME + 2 + 2 * i
        self.flo = a.outbound(B_HEX + ".flo")
        self.lines = ["^" + a.file("del.bin"), "#" + a.file("trunc.txt"), a.file("keep.dat"),
                      "^" + a.file("later.zip"), a.file("empty.txt")]
        flo(self.flo, self.lines)
        self.box_file = os.path.join(a.box(B_BOX), "box.txt")
        self.files["box.txt"] = make_file(self.box_file, 777, FILE_TIME + 40)
        self.times["box.txt"] = FILE_TIME + 40

    def expected(self, g):
        if g["name"].endswith(".pkt"):
            return g["data"] == self.pkt and g["time"] == FILE_TIME
        return self.files.get(g["name"]) == g["data"] and self.times[g["name"]] == g["time"]


def receive_all(c, spool_, count):
    got = c.receive_files(count)
    check(len(got) == count, "files offered: %s" % [g["name"] for g in got])
    for g in got:
        check(spool_.expected(g), "%s arrived with other bytes or time" % g["name"])
        check(g["offset"] == 0 and g["options"] == [], "offer %s: offset %d options %r"
              % (g["name"], g["offset"], g["options"]))
        check(all(0 < n <= 4096 for n in g["blocks"][:-1]) and sum(g["blocks"]) == g["size"],
              "%s: blocks %r" % (g["name"], g["blocks"][:5]))
        if g["size"] == 0:
            check(g["blocks"] == [0], "empty file sent as blocks %r, not one empty frame" % g["blocks"])
    return {g["name"]: g for g in got}


def confirm_text(g):
    return "%s %d %d" % (g["name"], g["size"], g["time"])


def spool_changes_only_on_m_got_and_survives_a_kill_before_it(root):
    a, _ = pair(root)
    s = Spool(a)
    before = spool(a)

    c = ScriptedCaller(MAVEX, a).login()
    receive_all(c, s, 7)
    check(spool(a) == before, "spool changed before any M_GOT")
    c.kill()
    check(spool(a) == before, "spool changed by the killed session")
    for flag in glob.glob(a.outbound("*.bsy")):
        os.unlink(flag)                  # left by the killed process

    c = ScriptedCaller(MAVEX, a).login()
    got = receive_all(c, s, 7)
    pkt = [n for n in got if n.endswith(".pkt")]
    check(len(pkt) == 1, "packet offered as %s" % list(got))
    c.send(M_SKIP, confirm_text(got["later.zip"]))
    # (confirmed name, its effect on the files, index of its flow-list line)
    steps = [
        ("del.bin", lambda: not os.path.exists(a.file("del.bin")), 0),
        ("trunc.txt", lambda: os.path.getsize(a.file("trunc.txt")) == 0, 1),
        ("keep.dat", lambda: True, 2),
        ("empty.txt", lambda: True, 4),
        ("box.txt", lambda: not os.path.exists(s.box_file), None),
        (pkt[0], lambda: not os.path.exists(s.pkt_path), None),
    ]
    expect = {k: v for k, v in before.items() if k != s.flo}
    marked = set()
    for name, effect, line_no in steps:
        c.send(M_GOT, confirm_text(got[name]))
        if line_no is not None:
            marked.add(line_no)
        lines = ["~" + line[1:] if i in marked else line for i, line in enumerate(s.lines)]
        wait_for(lambda: effect() and flo_lines(s.flo) == lines, what="the effect of M_GOT for %s" % name)
        if name == "del.bin":
            del expect[a.file(name)]
        elif name == "trunc.txt":
            expect[a.file(name)] = b""
        elif name == "box.txt":
            del expect[s.box_file]
        elif name == pkt[0]:
            del expect[s.pkt_path]
        now = spool(a)
        del now[s.flo]
        check(now == expect, "after M_GOT for %s other files changed: %s" % (
            name, sorted(set(now) ^ set(expect)) or [k for k in now if now[k] != expect[k]]))
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check(os.path.exists(a.file("later.zip")), "skipped file deleted")
    check(flo_lines(s.flo)[3] == "^" + a.file("later.zip"), "skipped line marked")

    c = ScriptedCaller(MAVEX, a).login()
    got = receive_all(c, s, 1)
    check(list(got) == ["later.zip"], "third session offered %s" % list(got))
    c.send(M_GOT, confirm_text(got["later.zip"]))
    c.expect(M_EOB)
    rc, _ = c.end()
    check(rc == 0, "status %d" % rc)
    check(not os.path.exists(a.file("later.zip")), "^ file kept")
    check(not os.path.exists(s.flo), "fully marked flow list kept")
    check(read(a.file("keep.dat")) == s.files["keep.dat"], "plain file changed")


def m_got_before_the_last_block_stops_the_file_and_still_removes_it(root):
    a, _ = pair(root)
    big = make_file(a.file("big.bin"), 4 << 20, FILE_TIME)
    flo(a.outbound(B_HEX + ".flo"), ["^" + a.file("big.bin")])
    c = ScriptedCaller(MAVEX, a).login()
    f = c.frame()
    check(f.cmd == M_FILE and f.text == "big.bin %d %d 0" % (len(big), FILE_TIME), "offer %r" % f)
    c.send(M_GOT, "big.bin %d %d" % (len(big), FILE_TIME))
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    check("remote already has big.bin" in log, "no 'remote already has' line")
    check(not os.path.exists(a.file("big.bin")), "^ file kept after M_GOT")


def main():
    run_cases((spool_changes_only_on_m_got_and_survives_a_kill_before_it,
               m_got_before_the_last_block_stops_the_file_and_still_removes_it))


if __name__ == "__main__":
    main()
