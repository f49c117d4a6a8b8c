"""Writes the seed inputs of the session fuzz target into corpus/session/.

Each seed is what a remote sends to an answering session after its greeting:
the remote's greeting and login, then file offers with data, confirmations
of the two files the target's outbound holds (out.bin and "with space.txt",
11 bytes each, time 1600000000), names with raw blanks, and more batches.

Usage: python3 make_session_corpus.py
"""

import os

NUL, ADR, PWD, FILE, OK, EOB, GOT, ERR, BSY, GET, SKIP = range(11)
TIME = 1600000000


def cmd(number, text=""):
    body = bytes([number]) + text.encode("latin-1")
    return bytes([0x80 | (len(body) >> 8), len(body) & 0xFF]) + body


def data(payload):
    return bytes([len(payload) >> 8, len(payload) & 0xFF]) + payload


def login(options="OPT NR ND EXTCMD GZ"):
    return b"".join([cmd(NUL, "SYS fuzz peer"), cmd(NUL, "ZYZ sysop"), cmd(NUL, "VER fuzz/1.0 binkp/1.1"),
                     cmd(NUL, options), cmd(ADR, "2:5020/2@fidonet"), cmd(PWD, "-")])


def offer(name, payload, offset=0):
    return cmd(FILE, "%s %d %d %d" % (name, len(payload), TIME, offset)) + data(payload[offset:])


SEEDS = {
    "login": login() + cmd(EOB),
    "offer-with-data": login() + offer("in.txt", b"hello world") + cmd(EOB),
    "raw-blank-offers": login() + offer("with space.txt", b"some bytes") + offer("two  blanks x", b"")
    + cmd(FILE, "nr name.bin 20 %d -1" % TIME) + offer("nr name.bin", b"0123456789" * 2) + cmd(EOB),
    "partial-then-eob": login() + cmd(FILE, "cut.bin 100 %d 0" % TIME) + data(b"x" * 50) + cmd(EOB),
    "got-both": login() + cmd(EOB) + cmd(GOT, "out.bin 11 %d" % TIME)
    + cmd(GOT, "with\\x20space.txt 11 %d" % TIME) + cmd(EOB),
    "get-skip-got-raw": login() + cmd(EOB) + cmd(GET, "out.bin 11 %d 5 NZ" % TIME)
    + cmd(SKIP, "with space.txt 11 %d" % TIME) + cmd(GOT, "out.bin 11 %d" % TIME) + cmd(EOB),
    "two-batches": login("OPT NDA EXTCMD") + cmd(EOB) + cmd(GOT, "out.bin 11 %d" % TIME)
    + cmd(GOT, "with space.txt 11 %d" % TIME) + offer("second batch.txt", b"later") + cmd(EOB) + cmd(EOB),
}


def main():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "session")
    os.makedirs(here, exist_ok=True)
    for name, seed in SEEDS.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
