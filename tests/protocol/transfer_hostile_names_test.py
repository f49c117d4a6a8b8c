"""Names offered by a hostile sender never put a file outside the inbound.

A scripted sender offers files whose names, after unescaping, climb out of
the inbound, are absolute paths, hold NUL bytes or separators, are "." or
"..", or are longer than any file name. Each offer must be answered with
its whole name as sent (M_GOT, or M_SKIP for a name the receiver refuses);
afterwards every byte that was confirmed lies in a plain file directly in
the inbound, and nothing else in the tree (nor /etc/passwd) changed.

When run as root, mavex runs as the unprivileged user "nobody", so that a
fault cannot damage the system this test runs on.

Usage: python3 transfer_hostile_names_test.py <path-to-mavex>
"""

import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (FILE_TIME, M_EOB, M_GOT, M_SKIP, check, content, hand_over, logged, pair,  # noqa: E402
                       run_cases, ScriptedCaller, tree, unprivileged)

MAVEX = sys.argv[1]


def hostile_names(root):
    victim = os.path.join(root, "victim")
    return [
        "../x",
        "../../x",
        "/etc/passwd",
        victim + "/owned",
        "a\\x00b",
        "\\x00",
        "..\\x2f..\\x2fvictim\\x2fowned2",
        "\\x2e\\x2e\\x2fowned3",
        "..",
        ".",
        "\\x2e\\x2e",
        "\\x2e",
        "..\\x5c..\\x5cx",
        "sub/dir/file",
        "A" * 300,
        "../" + "B" * 260,
        "C" * 254,
        "C" * 254,          # taken: the counter needs room the path may not have
        "D" * 255 + ".txt",
    ]


def hostile_names_stay_in_the_inbound_and_are_confirmed_by_their_whole_name(root):
    uid = unprivileged()
    os.chmod(root, 0o755)
    victim = os.path.join(root, "victim")
    os.makedirs(victim)
    os.chmod(victim, 0o777)
    a, _ = pair(root)
    if uid is not None:
        hand_over(a.dir, uid)
    with open("/etc/passwd", "rb") as f:
        passwd = hashlib.sha256(f.read()).hexdigest()
    before = tree(root)

    c = ScriptedCaller(MAVEX, a, user=uid).login()
    c.expect(M_EOB)     # nothing is queued for the caller
    confirmed = []
    skipped = []
    for i, name in enumerate(hostile_names(root)):
        payload = content(100 + i, name)
        answer = c.send_file(name, payload, FILE_TIME)
        text = "%s %d %d" % (name, len(payload), FILE_TIME)
        check(answer.cmd in (M_GOT, M_SKIP), "%r answered with %r" % (name, answer))
        check(answer.text == text, "%r echoed as %r" % (name, answer.text))
        if answer.cmd == M_GOT:
            confirmed.append((name, payload))
        else:
            skipped.append(name)
    rc, log = c.end()
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-2000:]))
    logged(log, "done (from 2:5020/2@fidonet, OK")

    with open("/etc/passwd", "rb") as f:
        check(hashlib.sha256(f.read()).hexdigest() == passwd, "/etc/passwd changed")
    check(os.listdir(victim) == [], "files escaped into %s: %s" % (victim, os.listdir(victim)))
    after = tree(root)
    inbound = os.path.relpath(a.inbound, root)
    log_file = os.path.relpath(a.log, root)
    temp = os.path.relpath(a.temp_inbound, root)
    for rel, data in after.items():
        if rel in before or rel == log_file:
            check(rel == log_file or before[rel] == data, "%s changed" % rel)
            continue
        where = os.path.dirname(rel)
        check(where in (inbound, temp), "file written outside the inbound: %s" % rel)
    stored = {rel: data for rel, data in after.items() if os.path.dirname(rel) == inbound}
    for name, payload in confirmed:
        hits = [rel for rel, data in stored.items() if data == payload]
        check(len(hits) == 1, "%r stored %d times: %s" % (name, len(hits), hits))
    check(len(stored) == len(confirmed), "inbound holds %d files for %d confirmed" % (len(stored), len(confirmed)))
    for n in os.listdir(a.inbound):
        check(os.path.isfile(os.path.join(a.inbound, n)), "inbound entry %r is not a plain file" % n)
    print("confirmed %d, skipped %d: %s" % (len(confirmed), len(skipped), [s[:20] for s in skipped]))


def main():
    run_cases((hostile_names_stay_in_the_inbound_and_are_confirmed_by_their_whole_name,))


if __name__ == "__main__":
    main()
