"""GZ file data: mavex against the scripted peer (Python's zlib) and mavex.

Receiving, the scripted caller offers files with the option GZ and sends a
zlib stream made here: the inbound gets the original bytes. An offer whose
data is packed in a way mavex cannot decode (BZ2) is skipped, and nothing
of it is stored. Sending, mavex under `zallow *` offers files of at least
`zminsize` bytes with GZ (each one zlib stream, decoded here), smaller ones
and M_GET with NZ as they are; an M_GOT for the file in flight leaves the
next file a fresh stream under its own GZ offer. Two mavex processes carry
files both ways compressed, byte for byte.

Usage: python3 gz_test.py <path-to-mavex>
"""

import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (B_HEX, FILE_TIME, M_EOB, M_FILE, M_GET, M_GOT, M_SKIP, ScriptedCaller, check,  # noqa: E402
                       content, flo, logged, make_file, not_logged, pair, read, run_cases, run_session)

MAVEX = sys.argv[1]


def text_like(size, seed=1):
    """Compressible bytes: lines of words, like mail and nodelists."""
    words = [b"fidonet", b"echo", b"area", b"node", b"net", b"zone", b"point", b"mail", b"file", b"nodelist"]
    out = bytearray()
    n = seed
    while len(out) < size:
        n = (n * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[n % len(words)] + (b"\r\n" if n % 7 == 0 else b" ")
    return bytes(out[:size])


def gz_frames(data, block=4096, level=6):
    stream = zlib.compress(data, level)
    return [stream[i:i + block] for i in range(0, len(stream), block)] or [b""]


class Incoming:
    """Files mavex sends, as the scripted receiver sees them frame by frame."""

    def __init__(self, caller):
        self.c = caller
        self.files = []       # dicts: name, size, time, offset, options, raw, plain, done

    def offer(self, f):
        w = f.text.split(" ")
        rec = {"name": w[0], "size": int(w[1]), "time": int(w[2]), "offset": int(w[3]), "options": w[4:],
               "raw": b"", "plain": b"", "done": False, "inflate": zlib.decompressobj()}
        rec["done"] = rec["size"] == rec["offset"] and "GZ" not in rec["options"]
        self.files.append(rec)
        return rec

    def data(self, body):
        check(self.files, "data frame before any offer")
        rec = self.files[-1]
        rec["raw"] += body
        if "GZ" in rec["options"]:
            check(not rec["inflate"].eof, "%s: data after the end of its zlib stream" % rec["name"])
            rec["plain"] += rec["inflate"].decompress(body)
            rec["done"] = rec["inflate"].eof
        else:
            rec["plain"] += body
            rec["done"] = len(rec["plain"]) + rec["offset"] >= rec["size"]

    def next(self, timeout=30):
        """The next frame; offers and data are recorded, commands returned too."""
        f = self.c.peer.frame(timeout)
        check(f is not None, "mavex closed the connection; seen %r" % self.c.peer.seen[-10:])
        if not f.is_cmd:
            self.data(f.body)
        elif f.cmd == M_FILE:
            self.offer(f)
        return f

    def until_done(self, count, timeout=30):
        while not (len(self.files) >= count and all(r["done"] for r in self.files[-count:])):
            f = self.next(timeout)
            check(not f.is_cmd or f.cmd in (M_FILE, 0), "unexpected %r while receiving" % f)
        return self.files[-count:]


def answer(c):
    """mavex's next answer to an offer; its own M_EOB (nothing to send) passed over."""
    f = c.frame()
    while f.cmd == M_EOB:
        f = c.frame()
    return f


def confirm(c, rec):
    c.send(M_GOT, "%s %d %d" % (rec["name"], rec["size"], rec["time"]))


def gz_site(root, extra=""):
    a, _ = pair(root, a_extra="zallow *\n" + extra)
    return a


# -- mavex receives --

def received_gz_files_are_whole_in_the_inbound(root):
    a = gz_site(root)
    c = ScriptedCaller(MAVEX, a, options="EXTCMD GZ").login()
    check(" GZ" in c.remote_options, "mavex did not offer GZ: %r" % c.remote_options)
    cases = [  # (name, data, frame size): many frames, one frame, random data, an empty file
        ("text.txt", text_like(300000), 4096),
        ("one.txt", text_like(3000, 7), 32767),
        ("noise.bin", content(70000, "noise"), 1000),
    ]
    for name, data, block in cases:
        c.send(M_FILE, "%s %d %d 0 GZ" % (name, len(data), FILE_TIME))
        c.peer.send_raw(b"".join(bytes([len(p) >> 8, len(p) & 0xFF]) + p for p in gz_frames(data, block)))
        f = answer(c)
        check(f.cmd == M_GOT and f.text == "%s %d %d" % (name, len(data), FILE_TIME), "%s answered %r" % (name, f))
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    for name, data, _ in cases:
        check(read(os.path.join(a.inbound, name)) == data, "%s differs in the inbound" % name)
    logged(log, "gzip mode is on for text.txt")
    logged(log, "File text.txt compressed size %d bytes, compress ratio" % len(zlib.compress(cases[0][1])))
    not_logged(log, "Can't init decompress")


def an_offer_packed_as_bz2_is_skipped_and_nothing_is_stored(root):
    a = gz_site(root)
    c = ScriptedCaller(MAVEX, a, options="EXTCMD GZ").login()
    data = text_like(5000)
    c.send(M_FILE, "packed.txt %d %d 0 BZ2" % (len(data), FILE_TIME))
    c.peer.send_raw(bytes([0, 20]) + b"BZh91AY&SY" + bytes(10))
    f = answer(c)
    check(f.cmd == M_SKIP and f.text == "packed.txt %d %d" % (len(data), FILE_TIME), "BZ2 offer answered %r" % f)
    # The session goes on: a GZ file after it is taken.
    c.send(M_FILE, "after.txt %d %d 0 GZ" % (len(data), FILE_TIME))
    c.peer.send_raw(b"".join(bytes([len(p) >> 8, len(p) & 0xFF]) + p for p in gz_frames(data)))
    f = answer(c)
    check(f.cmd == M_GOT and f.text == "after.txt %d %d" % (len(data), FILE_TIME), "after.txt answered %r" % f)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    logged(log, "packed.txt: data packed as BZ2 cannot be taken")
    logged(log, "skipping packed.txt (non-destructive)")
    check(not os.path.exists(os.path.join(a.inbound, "packed.txt")), "BZ2 data stored as the file")
    check(a.partials() == [], "partial left for the skipped offer: %r" % a.partials())
    check(read(os.path.join(a.inbound, "after.txt")) == data, "file after the skip differs")


def a_broken_gz_stream_ends_the_session_and_keeps_no_file(root):
    a = gz_site(root)
    c = ScriptedCaller(MAVEX, a, options="EXTCMD GZ").login()
    data = text_like(20000)
    stream = bytearray(zlib.compress(data))
    stream[0] ^= 0x55    # no zlib header
    c.send(M_FILE, "bad.txt %d %d 0 GZ" % (len(data), FILE_TIME))
    c.peer.send_raw(bytes([len(stream) >> 8, len(stream) & 0xFF]) + bytes(stream))
    rc, log = c.end()
    logged(log, "Decompress bad.txt error -3")
    check(not os.path.exists(os.path.join(a.inbound, "bad.txt")), "broken stream stored as the file")


# -- mavex sends --

def sent_files_are_gz_from_zminsize_and_nz_gets_them_plain(root):
    a = gz_site(root, "zminsize 2000\n")
    files = {"big.txt": text_like(200000), "small.txt": text_like(1999, 3), "edge.txt": text_like(2000, 5),
             "empty.txt": b""}
    for name, data in files.items():
        make_file(a.file(name), data)
    flo(a.outbound(B_HEX + ".flo"), [a.file(n) for n in files])
    c = ScriptedCaller(MAVEX, a, options="EXTCMD GZ").login()
    inc = Incoming(c)
    got = {r["name"]: r for r in inc.until_done(len(files))}
    check(sorted(got) == sorted(files), "offered %r" % sorted(got))
    for name, data in files.items():
        r = got[name]
        want = ["GZ"] if len(data) >= 2000 else []
        check(r["options"] == want, "%s offered with %r" % (name, r["options"]))
        check(r["plain"] == data, "%s arrived with other bytes" % name)
    check(len(got["big.txt"]["raw"]) < len(files["big.txt"]) // 3, "big.txt hardly compressed")
    # Asked again with NZ: the same file follows as it is.
    big = got["big.txt"]
    c.send(M_GET, "big.txt %d %d 100 NZ" % (big["size"], big["time"]))
    f = inc.next()
    while not (f.is_cmd and f.cmd == M_FILE):
        f = inc.next()
    check(f.text == "big.txt %d %d 100" % (big["size"], big["time"]), "M_GET NZ answered %r" % f.text)
    again = inc.until_done(1)[0]
    check(again["raw"] == files["big.txt"][100:], "NZ data is not the plain file from the offset")
    # Asked again without NZ: a fresh stream from the offset.
    c.send(M_GET, "big.txt %d %d 5000" % (big["size"], big["time"]))
    f = inc.next()
    while not (f.is_cmd and f.cmd == M_FILE):
        f = inc.next()
    check(f.text == "big.txt %d %d 5000 GZ" % (big["size"], big["time"]), "M_GET answered %r" % f.text)
    again = inc.until_done(1)[0]
    check(again["plain"] == files["big.txt"][5000:], "GZ data from the offset differs")
    for r in got.values():
        confirm(c, r)
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    logged(log, "gzip mode is on for big.txt")
    logged(log, "Compressed 200000 bytes to %d for big.txt" % len(got["big.txt"]["raw"]))
    not_logged(log, "gzip mode is on for small.txt")
    not_logged(log, "compress_init failed")


def an_empty_file_sent_gz_logs_a_ratio(root):
    a = gz_site(root, "zminsize 0\n")
    make_file(a.file("empty.txt"), b"")
    flo(a.outbound(B_HEX + ".flo"), [a.file("empty.txt")])
    c = ScriptedCaller(MAVEX, a, options="EXTCMD GZ").login()
    inc = Incoming(c)
    r = inc.until_done(1)[0]
    check(r["options"] == ["GZ"] and r["plain"] == b"" and r["raw"] == zlib.compress(b""),
          "empty file sent as %r %r" % (r["options"], r["raw"]))
    confirm(c, r)
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    logged(log, "Compressed 0 bytes to 8 for empty.txt, ratio 800.0%")


def m_got_in_flight_leaves_the_next_file_a_fresh_stream(root, answer):
    a = gz_site(root)
    first = content(6 << 20, "first")       # hardly compressible: long in flight
    second = text_like(100000, 9)
    make_file(a.file("first.bin"), first)
    make_file(a.file("second.txt"), second)
    flo(a.outbound(B_HEX + ".flo"), [a.file("first.bin"), a.file("second.txt")])
    c = ScriptedCaller(MAVEX, a, options="EXTCMD GZ").login()
    inc = Incoming(c)
    f = inc.next()
    check(f.is_cmd and f.cmd == M_FILE and f.text.startswith("first.bin ") and f.text.endswith(" GZ"),
          "first offer %r" % f)
    while len(inc.files[0]["raw"]) < 8192:
        inc.next()
    rec = inc.files[0]
    c.send(answer, "first.bin %d %d" % (rec["size"], rec["time"]))
    # Frames of the first file already on their way come first.
    while len(inc.files) < 2:
        f = inc.next()
        check(not f.is_cmd or f.cmd in (M_FILE, 0), "unexpected %r" % f)
    check(not inc.files[0]["done"], "the first file went out whole before the answer took effect")
    second_rec = inc.files[1]
    check(second_rec["name"] == "second.txt" and second_rec["options"] == ["GZ"],
          "second offer %r %r" % (second_rec["name"], second_rec["options"]))
    inc.until_done(1)
    check(second_rec["plain"] == second, "second file is not a fresh zlib stream of its bytes")
    confirm(c, second_rec)
    c.expect(M_EOB)
    rc, log = c.end()
    check(rc == 0, "status %d" % rc)
    logged(log, "Purge compress buffers")


# -- mavex to mavex --

def two_mavex_exchange_gz_files_byte_for_byte(root):
    a, b = pair(root, a_extra="zallow *.txt\nzminsize 0\n", b_extra="zallow *\n")
    to_b = {"news.txt": text_like(1 << 20, 11), "zero.txt": b"", "raw.bin": content(50000, "raw")}
    to_a = {"list.txt": text_like(300000, 13), "noise.dat": content(200000, "noise")}
    for name, data in to_b.items():
        make_file(a.file(name), data)
    flo(a.outbound(B_HEX + ".flo"), [a.file(n) for n in to_b])
    for name, data in to_a.items():
        make_file(b.file(name), data)
    flo(b.outbound("139c0001.flo"), [b.file(n) for n in to_a])
    r = run_session(MAVEX, a, b)
    r.both_ok()
    for name, data in to_b.items():
        check(read(os.path.join(b.inbound, name)) == data, "%s differs at B" % name)
    for name, data in to_a.items():
        check(read(os.path.join(a.inbound, name)) == data, "%s differs at A" % name)
    logged(r.log_a, "gzip mode is on for news.txt")
    logged(r.log_a, "Compressed 0 bytes to 8 for zero.txt")
    not_logged(r.log_a, "gzip mode is on for raw.bin")    # not allowed by A's zallow
    logged(r.log_b, "File news.txt compressed size")
    logged(r.log_b, "gzip mode is on for noise.dat")
    logged(r.log_a, "File list.txt compressed size")


def main():
    run_cases((received_gz_files_are_whole_in_the_inbound,
               an_offer_packed_as_bz2_is_skipped_and_nothing_is_stored,
               a_broken_gz_stream_ends_the_session_and_keeps_no_file,
               sent_files_are_gz_from_zminsize_and_nz_gets_them_plain,
               an_empty_file_sent_gz_logs_a_ratio,
               (m_got_in_flight_leaves_the_next_file_a_fresh_stream, M_GOT),
               (m_got_in_flight_leaves_the_next_file_a_fresh_stream, M_SKIP),
               two_mavex_exchange_gz_files_byte_for_byte))


if __name__ == "__main__":
    main()
