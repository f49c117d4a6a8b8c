"""Tunnel calls against the scripted HTTP proxy of tunnel_support.py:
NTLM with a fixed challenge, where the proxy checks the Type-1 bytes and
the LM and NT responses against answers computed apart from mavex; a
refusing proxy and an unreachable one, both recorded in the try file with
the mail kept; a proxy that announces a body and falls silent, cut off by
`timeout` and recorded; a proxy host that cannot be found, only logged;
and a three-part NTLM text that never sends its password.

Usage: python3 tunnel_scripted_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tunnel_support import SECRET, ScriptedProxy, call_through, check, free_port, read_try  # noqa: E402
from daemon_support import run_cases  # noqa: E402
import e2e  # noqa: E402
import ntlm_reference  # noqa: E402

MAVEX = sys.argv[1]
# The Type-1 message of joe/<password>/ws/corp, byte by byte.
TYPE1 = (b"NTLMSSP\0" + b"\1\0\0\0" + b"\x03\xb2\0\0" + b"\4\0\4\0\x22\0\0\0" + b"\2\0\2\0\x20\0\0\0" + b"WSCORP")


def ntlm_with_a_fixed_challenge_gives_the_known_responses(root):
    if not ntlm_reference.available():
        e2e.skip("the openssl command offers no DES/MD4 (legacy provider) here")
    proxy = ScriptedProxy("ntlm", type1=TYPE1, password=SECRET)
    try:
        a, b = call_through(MAVEX, root, "proxy 127.0.0.1:%d/joe/%s/ws/corp\n" % (proxy.port, SECRET))
    finally:
        proxy.close()
    check(not proxy.problems, "proxy: %r" % proxy.problems)
    check(len(proxy.requests) == 2, "requests: %r" % proxy.requests)
    check(proxy.requests[0].startswith("CONNECT 127.0.0.1:%d HTTP/1.1\r\nConnection: keep-alive\r\n"
                                       "Proxy-Authorization: NTLM " % b.port), "first request: %r" % proxy.requests)
    log = a.log_text()
    check("Proxy-Authorization: NTLM T" not in log, "an NTLM value was logged")


def refused_and_unreachable_proxies_are_recorded_and_the_mail_kept(root):
    proxy = ScriptedProxy("refuse", refusal="HTTP/1.0 403 Forbidden\r\nX-Note: 200 \r\n\r\n")
    try:
        a, _ = call_through(MAVEX, root, "proxy 127.0.0.1:%d/joe/%s\n" % (proxy.port, SECRET), name="403",
                            expect_arrival=False)
    finally:
        proxy.close()
    check("Connection rejected by proxy (HTTP/1.0 403 Forbidden)" in a.log_text(), "no rejection line")
    tried = read_try(a, 2)
    check(tried == (0, 1, "Permission denied"), "try file after a refusal: %r" % (tried,))

    port = free_port()  # nobody listens there
    a, _ = call_through(MAVEX, root, "socks 127.0.0.1:%d/joe/%s\n" % (port, SECRET), name="down",
                        expect_arrival=False)
    refused = "Connection refused"
    check("via socks 127.0.0.1:%d..." % port in a.log_text(), "no attempt line")
    check(read_try(a, 2) == (0, 1, refused), "try file after a refused connect: %r" % (read_try(a, 2),))


def a_proxy_that_falls_silent_in_a_body_cannot_hold_the_call(root):
    proxy = ScriptedProxy("stall")
    try:
        a, _ = call_through(MAVEX, root, "proxy 127.0.0.1:%d/joe/%s/ws/corp\ntimeout 2\n" % (proxy.port, SECRET),
                            expect_arrival=False, timeout=60)
    finally:
        proxy.close()
    check("proxy timeout..." in a.log_text(), "no time-out line: %s" % a.log_text()[-1200:])
    tried = read_try(a, 2)
    check(tried is not None and tried[1:] == (1, "Permission denied"), "try file after a stall: %r" % (tried,))


def a_proxy_host_that_cannot_be_found_is_only_logged(root):
    a, _ = call_through(MAVEX, root, "proxy no-such-host.invalid:3128/joe/%s\n" % SECRET, expect_arrival=False)
    check("Proxy host no-such-host.invalid not found" in a.log_text(), "no line: %s" % a.log_text()[-1200:])
    check(read_try(a, 2) is None, "recorded: %r" % (read_try(a, 2),))


def an_ntlm_text_without_a_domain_never_sends_its_password(root):
    proxy = ScriptedProxy("plain")
    try:
        a, _ = call_through(MAVEX, root, "proxy 127.0.0.1:%d/joe/%s/ws\n" % (proxy.port, SECRET),
                            expect_arrival=False)
    finally:
        proxy.close()
    check(all(SECRET not in r for r in proxy.requests), "the password went out: %r" % proxy.requests)
    check("Invalid username/password/host/domain string (joe) 3" in a.log_text(), "no line")
    check(read_try(a, 2) is not None, "not recorded")


run_cases([
    ntlm_with_a_fixed_challenge_gives_the_known_responses,
    refused_and_unreachable_proxies_are_recorded_and_the_mail_kept,
    a_proxy_that_falls_silent_in_a_body_cannot_hold_the_call,
    a_proxy_host_that_cannot_be_found_is_only_logged,
    an_ntlm_text_without_a_domain_never_sends_its_password,
])
