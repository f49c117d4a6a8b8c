"""The PKWARE ZIP stream cipher as binkp's CRYPT mode uses it, and a
scripted peer that speaks it.

Written here for the tests, independently of mavex: `Keys` is one key
triple (keyed from a text, fed byte by byte), `encrypt`/`decrypt` carry a
triple along a stream, `session_keys` gives a side's sending and receiving
triples, and `CipherPeer` is the scripted binkp peer whose bytes pass the
cipher once `start` switched it on. It takes bytes from the connection only
as far as the frame it reads needs them, so bytes that arrive behind the
frame that switches the cipher on are deciphered, however they were read.

Standard library only.
"""

from binkp_peer import Peer


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (0xEDB88320 ^ (c >> 1)) if c & 1 else c >> 1
        table.append(c)
    return table


CRC = _crc_table()


class Keys:
    def __init__(self, text=b""):
        self.k0, self.k1, self.k2 = 0x12345678, 0x23456789, 0x34567890
        self.feed(text)

    def update(self, byte):
        self.k0 = CRC[(self.k0 ^ byte) & 0xFF] ^ (self.k0 >> 8)
        self.k1 = ((self.k1 + (self.k0 & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        self.k2 = CRC[(self.k2 ^ (self.k1 >> 24)) & 0xFF] ^ (self.k2 >> 8)

    def feed(self, text):
        for b in text:
            self.update(b)
        return self

    def stream_byte(self):
        t = (self.k2 & 0xFFFF) | 2
        return ((t * (t ^ 1)) >> 8) & 0xFF

    def triple(self):
        return (self.k0, self.k1, self.k2)


def encrypt(keys, data):
    out = bytearray(len(data))
    for i, p in enumerate(data):
        out[i] = p ^ keys.stream_byte()
        keys.update(p)
    return bytes(out)


def decrypt(keys, data):
    out = bytearray(len(data))
    for i, c in enumerate(data):
        p = c ^ keys.stream_byte()
        out[i] = p
        keys.update(p)
    return bytes(out)


def session_keys(password, calling):
    """(sending keys, receiving keys) of one side."""
    pwd = password.encode() if isinstance(password, str) else password
    direct, salted = Keys(pwd), Keys(b"-").feed(pwd)
    return (direct, salted) if calling else (salted, direct)


class CipherPeer(Peer):
    """The scripted peer with CRYPT: clear until `start`, enciphered after."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.out_keys = None
        self.in_keys = None
        self.raw = b""            # read from the connection, not yet taken
        self.wire_out = bytearray()   # every byte written, as it went on the wire

    def start(self, password, calling):
        self.out_keys, self.in_keys = session_keys(password, calling)

    def send_raw(self, data, split=False):
        if self.out_keys is not None:
            data = encrypt(self.out_keys, data)
        self.wire_out += data
        super().send_raw(data, split)

    def _fill(self, need, deadline):
        while len(self.buf) < need:
            if self.raw:
                take, self.raw = self.raw[:need - len(self.buf)], self.raw[need - len(self.buf):]
                self.buf += decrypt(self.in_keys, take) if self.in_keys is not None else take
                continue
            got = self.buf
            self.buf = b""
            ok = super()._fill(1, deadline)
            self.raw, self.buf = self.buf, got
            if not ok:
                return False
        return True
