"""The LM and NT responses that tests/net/ntlm_test.cpp expects, computed
again apart from mavex (tests/net/ntlm_reference.py: openssl's DES and
MD4), so the C++ known answers are cross-checked on every run. The rows
are read from the C++ test itself.

Usage: python3 ntlm_known_answers_test.py <path-to-mavex>
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ntlm_reference  # noqa: E402

CHALLENGE = bytes.fromhex("0123456789abcdef")


def main():
    if not ntlm_reference.available():
        print("skipped: the openssl command offers no DES/MD4 (legacy provider) here")
        return 77
    with open(os.path.join(HERE, "ntlm_test.cpp")) as f:
        source = f.read()
    rows = re.findall(r'\{"([^"]*)", "([0-9a-f]{48})",\s*"([0-9a-f]{48})"\}', source)
    if not rows:
        print("FAIL: no known-answer rows found in ntlm_test.cpp")
        return 1
    failed = 0
    for password, lm, nt in rows:
        got_lm = ntlm_reference.lm_response(password, CHALLENGE).hex()
        got_nt = ntlm_reference.nt_response(password, CHALLENGE).hex()
        if (got_lm, got_nt) != (lm, nt):
            print("FAIL: %r: expected %s %s, reference gives %s %s" % (password, lm, nt, got_lm, got_nt))
            failed += 1
    # The published NTLMv1 example must be among them.
    if ("SecREt01", "c337cd5cbd44fc9782a667af6d427c6de67c20c2d3e77c56",
            "25a98c1c31e81847466b29b2df4680f39958fb8c213a9cc6") not in rows:
        print("FAIL: the published example is missing")
        failed += 1
    print("%d known answers checked" % len(rows))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
