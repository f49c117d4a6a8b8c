"""What every end-to-end script shares: binkp command numbers and frame
encoding, the failure a check raises, log checks, a base for the node trees
the scripts set up, and the runner that reports each case and the closing
line (exit status 1 when any case failed).

A script reaches this module by putting tests/support on sys.path.
Standard library only.
"""

import os

M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP = range(11)
NAMES = ["NUL", "ADR", "PWD", "FILE", "OK", "EOB", "GOT", "ERR", "BSY", "GET", "SKIP"]


class Failure(AssertionError):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def logged(log, text):
    check(text in log, "log lacks %r" % text)


def not_logged(log, text):
    check(text not in log, "log shows %r" % text)


def command_frame(cmd, text=b""):
    if isinstance(text, str):
        text = text.encode()
    body = bytes([cmd]) + text
    return bytes([0x80 | (len(body) >> 8), len(body) & 0xFF]) + body


def data_frame(data):
    return bytes([len(data) >> 8, len(data) & 0xFF]) + data


class NodeTree:
    """A mavex installation below self.dir whose log file is self.log."""

    def log_text(self):
        try:
            with open(self.log, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def outbound(self, *parts):
        return os.path.join(self.dir, "outbound", *parts)


class Cases:
    """Runs test functions and reports the closing line."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def run(self, fn, *args):
        try:
            fn(*args)
            self.passed += 1
            print("PASS", fn.__name__, flush=True)
        except Exception as e:  # noqa: BLE001 - report every failure and go on
            self.failed += 1
            print("FAIL", fn.__name__, "-", e, flush=True)

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        raise SystemExit(1 if self.failed else 0)
