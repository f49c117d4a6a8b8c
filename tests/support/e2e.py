"""What every end-to-end script shares: binkp command numbers and frame
encoding, the failure a check raises, log checks, a base for the node trees
the scripts set up, and the case runner: `run_cases` runs each case in a
fresh temporary directory, prints "PASS name" or "FAIL name - why" per case
and the closing line "N passed, M failed", and exits with status 1 when any
case failed, 0 otherwise; `skip` ends a script with the status CTest counts
as skipped (77). The scripted binkp peer is binkp_peer.py beside this module.

A script reaches this module by putting tests/support on sys.path.
Standard library only.
"""

import os
import subprocess
import sys
import tempfile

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


def stop_process(proc, timeout=10):
    """Ends proc with SIGTERM where it still runs and reaps it; killed when it outlasts timeout."""
    if proc.poll() is None:
        proc.terminate()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return proc.returncode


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


SKIPPED = 77  # CTest reports this exit status as a skipped test


def skip(reason):
    """Ends the script as skipped, saying why."""
    print("SKIPPED: %s" % reason, flush=True)
    raise SystemExit(SKIPPED)


def run_cases(cases, *, prefix="mavex-test-", noted=None, after_each=None, only=None):
    """Runs each case as case(root, *args) and ends the script with the verdict.

    A case is a function, or a tuple (function, arg, ...) for a function run
    with arguments; root is a fresh temporary directory, removed afterwards.
    A case fails when it raises; where the script's checks note failures in
    the list `noted` and go on, a case that added to it fails with them all.
    after_each() runs after every case, whatever its outcome. only: names of
    the cases to run (all when empty); by default the script's arguments
    after the mavex binary.
    """
    if only is None:
        only = sys.argv[2:]
    passed = failed = 0
    for case in cases:
        fn, *args = case if isinstance(case, tuple) else (case,)
        if only and fn.__name__ not in only:
            continue
        before = len(noted) if noted is not None else 0
        with tempfile.TemporaryDirectory(prefix=prefix) as root:
            try:
                fn(root, *args)
                if noted is not None and len(noted) > before:
                    raise Failure("; ".join(noted[before:]))
                passed += 1
                print("PASS", fn.__name__, flush=True)
            except Exception as e:  # noqa: BLE001 - report every failure and go on
                failed += 1
                print("FAIL", fn.__name__, "-", e, flush=True)
            finally:
                if after_each is not None:
                    after_each()
    print("%d passed, %d failed" % (passed, failed), flush=True)
    raise SystemExit(1 if failed else 0)
