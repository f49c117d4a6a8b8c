"""Two mavex processes exchange mail and files in both directions in one session.

Each side has, for the other: a netmail packet, a packet too short to send,
a flow list with "^", "#", plain, "~", empty and missing-file lines, a file
request list and a filebox file; the answerer also has a flow list whose
only file the caller skips. Every received byte and file time must match,
and the spool of each sender must show exactly the effects of the files the
other side confirmed.

Usage: python3 transfer_exchange_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (A_4D, A_ADDR, A_BOX, A_HEX, B_4D, B_ADDR, B_BOX, B_HEX, FILE_TIME, check, flo,  # noqa: E402
                       flo_lines, logged, make_file, mtime, not_logged, packet, pair, read, run_cases,
                       run_session, tree)

MAVEX = sys.argv[1]


class Outgoing:
    """What one site queued for the other, and what must become of it."""

    def __init__(self, site, other_hex, box, label, dest, orig, extra_flo):
        self.site = site
        self.label = label
        t = FILE_TIME
        self.sent = {}          # name at the receiver (None: match by content) -> bytes
        out = site.outbound(other_hex + (".out" if label == "a" else ".hut"))
        self.pkt = make_file(out, packet(orig, dest, "netmail from %s\r" % label * 40), t + 2)
        self.short_pkt = site.outbound(other_hex + ".cut")
        make_file(self.short_pkt, b"\x01" * 40, t)
        self.pkt_path = out
        self.deleted = site.file(label + "_del.bin")
        self.truncated = site.file(label + "_trunc.txt")
        self.kept = site.file(label + "_keep.dat")
        self.big = site.file(label + "_big.bin")
        self.empty = site.file(label + "_zero.dat")
        self.already = site.file(label + "_already.txt")
        self.missing = site.file(label + "_missing.bin")
        sizes = {self.deleted: 4097, self.truncated: 1000, self.kept: 100003, self.big: (1 << 20) + 3,
                 self.empty: 0, self.already: 10}
        for i, (path, size) in enumerate(sizes.items()):
            data = make_file(path, size, t + 4 + 2 * i)
            if path != self.already:
                self.sent[os.path.basename(path)] = data
        self.times = {os.path.basename(p): t + 4 + 2 * i for i, p in enumerate(sizes)}
        self.flo = site.outbound(other_hex + (".flo" if label == "a" else ".clo"))
        self.flo_text = ["^" + self.deleted, "#" + self.truncated, self.kept, "", "~" + self.already,
                         self.missing, self.empty, self.big]
        flo(self.flo, self.flo_text)
        self.req = site.outbound(other_hex + ".req")
        self.req_data = make_file(self.req, ("FILES.ZIP\r\nREADME-%s\r\n" % label).encode(), t)
        self.box_file = os.path.join(site.box(box), label + "_box.txt")
        self.sent[os.path.basename(self.box_file)] = make_file(self.box_file, 777, t + 40)
        self.times[os.path.basename(self.box_file)] = t + 40
        self.skipped_flo = None
        if extra_flo:
            self.skipped = site.file(label + "_later.skp")
            make_file(self.skipped, 5000, t)
            self.skipped_flo = site.outbound(other_hex + ".dlo")
            flo(self.skipped_flo, ["^" + self.skipped])

    def files_count(self):
        return len(self.sent) + 2          # the packet and the request list

    def bytes_count(self):
        return sum(len(d) for d in self.sent.values()) + len(self.pkt) + len(self.req_data)

    def check_received(self, inbound):
        got = tree(inbound)
        for name, data in self.sent.items():
            check(name in got, "%s did not arrive (inbound has %s)" % (name, sorted(got)))
            check(got[name] == data, "%s differs" % name)
            check(mtime(os.path.join(inbound, name)) == self.times[name],
                  "%s has time %d, announced %d" % (name, mtime(os.path.join(inbound, name)), self.times[name]))
        pkts = [n for n in got if n.endswith(".pkt")]
        reqs = [n for n in got if n.endswith(".req")]
        check(len(pkts) == 1 and got[pkts[0]] == self.pkt, "packet: %s" % pkts)
        check(len(reqs) == 1 and got[reqs[0]] == self.req_data, "request list: %s" % reqs)
        check(len(got) == len(self.sent) + 2, "unexpected files in %s: %s" % (inbound, sorted(got)))
        check(os.path.basename(self.already) not in got, "a line marked ~ was sent")

    def check_spool(self):
        check(not os.path.exists(self.pkt_path), "sent packet still in the outbound")
        check(not os.path.exists(self.short_pkt), "packet of 60 bytes or less was not deleted")
        check(not os.path.exists(self.deleted), "^ file not deleted")
        check(os.path.getsize(self.truncated) == 0, "# file not truncated")
        check(read(self.kept) == self.sent[os.path.basename(self.kept)], "plain file changed")
        check(os.path.exists(self.already), "file of a ~ line touched")
        check(not os.path.exists(self.flo), "fully sent flow list not deleted: %r" % (
            flo_lines(self.flo) if os.path.exists(self.flo) else None))
        check(not os.path.exists(self.req), "request list not deleted after the session")
        check(not os.path.exists(self.box_file), "filebox file not deleted")
        if self.skipped_flo:
            check(os.path.exists(self.skipped), "file skipped by the remote was deleted")
            check(flo_lines(self.skipped_flo) == ["^" + self.skipped], "flow list of a skipped file was marked")


def exchange(root, node_opts="", password=None, extra="", inbound_name="inbound", expect_logs=()):
    kw = {} if password is None else {"password": password}
    a, b = pair(root, a_extra=extra, b_extra=extra + "skip 0 *.skp\n", a_node_opts=node_opts,
                b_node_opts=node_opts, **kw)
    from_a = Outgoing(a, B_HEX, B_BOX, "a", B_4D, A_4D, extra_flo=True)
    from_b = Outgoing(b, A_HEX, A_BOX, "b", A_4D, B_4D, extra_flo=False)
    r = run_session(MAVEX, a, b)
    r.both_ok()
    from_a.check_received(os.path.join(b.dir, inbound_name))
    from_b.check_received(os.path.join(a.dir, inbound_name))
    from_a.check_spool()
    from_b.check_spool()
    logged(r.log_a, "done (from %s, OK, S/R: %d/%d (%d/%d bytes))" % (
        B_ADDR, from_a.files_count(), from_b.files_count(), from_a.bytes_count(), from_b.bytes_count()))
    logged(r.log_b, "done (to %s, OK, S/R: %d/%d (%d/%d bytes))" % (
        A_ADDR, from_b.files_count(), from_a.files_count(), from_b.bytes_count(), from_a.bytes_count()))
    for site, log, out in ((a, r.log_a, from_a), (b, r.log_b, from_b)):
        logged(log, "skip empty pkt %s, 40 bytes" % out.short_pkt)
        logged(log, "start_file_transfer: %s: " % out.missing)
        logged(log, "sent: %s (4097, " % out.deleted)
        logged(log, "truncated %s" % out.truncated)
        check(site.partials() == [], "partial files left: %s" % site.partials())
        check(not [n for n in os.listdir(site.outbound()) if n.endswith((".bsy", ".csy"))], "busy flag left")
    logged(r.log_b, "skipping %s (non-destructive" % os.path.basename(from_a.skipped))
    logged(r.log_a, "%s skipped by remote" % os.path.basename(from_a.skipped))
    for line in expect_logs:
        logged(r.log_a + r.log_b, line)
    return r


def both_directions_cross_intact_and_each_spool_keeps_only_what_was_not_confirmed(root):
    r = exchange(root)
    not_logged(r.log_a + r.log_b, "remote is in NR mode")


def nr_mode_on_both_sides_asks_for_every_file_and_still_crosses_intact(root):
    exchange(root, node_opts="-nr", expect_logs=("Remote requests NR mode", "got offset request for ",
                                                 "remote is in NR mode"))


def smallest_and_largest_blocks_carry_the_same_bytes(root):
    for size in (128, 32767):
        exchange(os.path.join(root, str(size)), extra="oblksize %d\n" % size)


def non_secure_session_delivers_into_the_non_secure_inbound(root):
    r = exchange(root, password="-", inbound_name="inbound-nonsecure")
    not_logged(r.log_a, "pwd protected session")


def main():
    run_cases((both_directions_cross_intact_and_each_spool_keeps_only_what_was_not_confirmed,
               nr_mode_on_both_sides_asks_for_every_file_and_still_crosses_intact,
               smallest_and_largest_blocks_carry_the_same_bytes,
               non_secure_session_delivers_into_the_non_secure_inbound))


if __name__ == "__main__":
    main()
