"""CRYPT mode end to end: two mavex processes, and the scripted peer with its
own cipher (tests/support/pk_cipher.py) checking frames byte by byte.

Usage: python3 crypt_test.py <path-to-mavex>
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from mavex_env import (A_ADDR, A_HEX, B_ADDR, B_HEX, FILE_TIME, M_ADR, M_EOB, M_FILE, M_GOT, M_NUL,  # noqa: E402
                       M_OK, M_PWD, PASSWORD, Site, check, command_frame, cram_answer, data_frame, finish,
                       flo, logged, make_file, not_logged, pair, read, run_cases, run_session,
                       socket_pair, start_answerer, test_program)
from binkp_peer import Peer  # noqa: E402
from pk_cipher import CipherPeer, encrypt  # noqa: E402

MAVEX = sys.argv[1]
CHALLENGE = "0123456789abcdef0123456789abcdef"


def queue_file(site, other_hex, name, size):
    data = make_file(site.file(name), size)
    flo(site.outbound(other_hex + ".flo"), [site.file(name)])
    return data


def large_files_cross_enciphered_both_ways_between_two_mavex(root):
    a, b = pair(root)
    to_b = queue_file(a, B_HEX, "to_b.bin", (6 << 20) + 12345)
    to_a = queue_file(b, A_HEX, "to_a.bin", (5 << 20) + 777)
    r = run_session(MAVEX, a, b, timeout=120)
    r.both_ok()
    for log in (r.log_a, r.log_b):
        logged(log, "pwd protected session (MD5)")
        logged(log, "session in CRYPT mode")
        not_logged(log, PASSWORD)
    logged(r.log_a, "Remote requests CRYPT mode")
    check(read(os.path.join(b.inbound, "to_b.bin")) == to_b, "file to B differs")
    check(read(os.path.join(a.inbound, "to_a.bin")) == to_a, "file to A differs")


def r_option_keeps_the_session_in_clear(root):
    a, b = pair(root)
    to_b = queue_file(a, B_HEX, "to_b.bin", 70000)
    r = run_session(MAVEX, a, b, answerer_args=["-r"])
    r.both_ok()
    not_logged(r.log_a + r.log_b, "session in CRYPT mode")
    check(read(os.path.join(b.inbound, "to_b.bin")) == to_b, "file to B differs")


def unprotected_session_never_enciphers(root):
    a, b = pair(root, password="-")
    to_b = queue_file(a, B_HEX, "to_b.bin", 5000)
    r = run_session(MAVEX, a, b)
    r.both_ok()
    not_logged(r.log_a + r.log_b, "session in CRYPT mode")
    check(read(os.path.join(b.inbound_nonsecure, "to_b.bin")) == to_b, "file to B differs")


def expect(peer, cmd, text=None):
    while True:
        f = peer.frame()
        check(f is not None, "closed; seen %r" % peer.seen[-10:])
        if f.is_cmd and f.cmd == M_NUL and cmd != M_NUL:
            continue
        check(f.is_cmd and f.cmd == cmd, "expected command %d, got %r" % (cmd, f))
        if text is not None:
            check(f.text == text, "expected %r, got %r" % (text, f.text))
        return f


def scripted_caller_exchanges_files_with_mavex_answerer(root):
    a = Site(root, "a", A_ADDR, "node %s 127.0.0.1 %s\n" % (B_ADDR, PASSWORD))
    to_b = queue_file(a, B_HEX, "from_a.bin", 150000)
    ours, theirs = socket_pair()
    proc = start_answerer(MAVEX, a, ours, ["-a", "127.0.0.1"])
    ours.close()
    peer = CipherPeer(theirs.fileno(), timeout=20)
    answer = peer.log_in(B_ADDR, PASSWORD, options="NDA EXTCMD CRYPT", until=(M_OK,))
    check(answer and all(f.is_cmd for f in answer) and answer[-1].cmd == M_OK, "no M_OK: %r" % peer.seen[-6:])
    replies = [f.text for f in answer if f.cmd == M_NUL and f.text.startswith("OPT ")]
    reply = replies[-1] if replies else None
    check(answer[-1].text == "secure", "M_OK %r" % answer[-1].text)
    check(reply is not None and reply.startswith("OPT EXTCMD") and "CRYPT" in reply.split(), "reply %r" % reply)
    clear_so_far = len(peer.received) - len(peer.raw)
    peer.start(PASSWORD, calling=True)
    payload = make_file(os.path.join(root, "from_b.bin"), 120000)
    offer = "from_b.bin %d %d 0" % (len(payload), FILE_TIME)
    peer.send_raw(command_frame(M_FILE, offer)
                  + b"".join(data_frame(payload[i:i + 8192]) for i in range(0, len(payload), 8192))
                  + command_frame(M_EOB))
    got_data, offered, got_ours = b"", None, False
    while not (got_ours and offered and len(got_data) == len(to_b)):
        f = peer.frame()
        check(f is not None, "closed early; seen %r" % peer.seen[-8:])
        if not f.is_cmd:
            got_data += f.body
        elif f.cmd == M_FILE:
            offered = f.text
        elif f.cmd == M_GOT:
            check(f.body == command_frame(M_GOT, "from_b.bin %d %d" % (len(payload), FILE_TIME))[2:],
                  "M_GOT %r" % f.body)
            got_ours = True
    check(offered.split()[:2] == ["from_a.bin", str(len(to_b))], "offer %r" % offered)
    check(got_data == to_b, "file from mavex differs")
    # On the wire, after M_OK, nothing is in clear.
    check(b"from_a.bin" not in bytes(peer.received[clear_so_far:]), "file name in clear on the wire")
    check(b"from_b.bin" not in bytes(peer.wire_out), "our file name went in clear")
    peer.send(M_GOT, offered.rsplit(" ", 1)[0])
    while True:
        f = peer.frame()
        if f is None:
            break
        if f.is_cmd and f.cmd == M_EOB:
            peer.send(M_EOB)
    theirs.close()
    rc, out = finish(proc, 30)
    log = a.log_text() + out
    check(rc == 0, "answerer status %s: %r" % (rc, log[-1500:]))
    logged(log, "session in CRYPT mode")
    check(read(os.path.join(a.inbound, "from_b.bin")) == payload, "file at mavex differs")


def start_caller_env(node, sock, extra_env):
    env = dict(os.environ, MAVEX_TEST_SESSION="call", MAVEX_TEST_CONFIG=node.cfg, MAVEX_TEST_CALLED=A_ADDR,
               MAVEX_TEST_FD=str(sock.fileno()), **extra_env)
    return subprocess.Popen([test_program(MAVEX), "--gtest_filter=SessionRunner.*"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, pass_fds=(sock.fileno(),))


def scripted_answerer(root, cram=True, greeting_opt="", reply="OPT EXTCMD CRYPT", no_crypt=False, node_opts=""):
    """The scripted peer answers mavex's calling session and sends one file
    right behind its M_OK, in the same write, enciphered when its reply
    carried CRYPT. Returns (caller status, caller log, peer, payload, site)."""
    b = Site(root, "b", B_ADDR, "node %s 127.0.0.1 %s %s\n" % (A_ADDR, PASSWORD, node_opts))
    ours, theirs = socket_pair()
    proc = start_caller_env(b, ours, {"MAVEX_TEST_NO_CRYPT": "1"} if no_crypt else {})
    ours.close()
    peer = CipherPeer(theirs.fileno(), timeout=20)
    first = ("OPT CRAM-MD5-" + CHALLENGE + greeting_opt) if cram else ("OPT" + greeting_opt)
    frames = ([command_frame(M_NUL, first)] if cram or greeting_opt else []) + peer.greeting()
    peer.send_raw(b"".join(frames + [command_frame(M_ADR, " " + A_ADDR)]))
    options = []
    while True:
        f = peer.frame()
        check(f is not None, "caller closed before M_PWD; %r" % peer.seen[-6:])
        if f.cmd == M_NUL and f.text.startswith("OPT "):
            options += f.text.split()[1:]
        if f.cmd == M_PWD:
            break
    check(("CRYPT" in options) != no_crypt, "caller options %r" % options)
    check(f.text == (cram_answer(PASSWORD, CHALLENGE) if cram else PASSWORD), "password judged wrong")
    payload = make_file(os.path.join(root, "from_a.bin"), 90000)
    rest = (command_frame(M_FILE, "from_a.bin %d %d 0" % (len(payload), FILE_TIME))
            + b"".join(data_frame(payload[i:i + 4096]) for i in range(0, len(payload), 4096))
            + command_frame(M_EOB))
    head = command_frame(M_NUL, reply) + command_frame(M_OK, "secure")
    if "CRYPT" in reply.split():
        peer.start(PASSWORD, calling=False)
        rest = encrypt(peer.out_keys, rest)
    Peer.send_raw(peer, head + rest)
    frames = []
    while True:
        f = peer.frame()
        if f is None:
            break
        frames.append(f)
        if f.is_cmd and f.cmd == M_EOB and sum(1 for g in frames if g.is_cmd and g.cmd == M_EOB) > 1:
            peer.send(M_EOB)
    theirs.close()
    rc, out = finish(proc, 30)
    return rc, b.log_text() + out, frames, payload, b


def got_and_file(frames, payload, b):
    want = command_frame(M_GOT, "from_a.bin %d %d" % (len(payload), FILE_TIME))[2:]
    check(any(f.is_cmd and f.body == want for f in frames), "no exact M_GOT among %r" % frames)
    check(read(os.path.join(b.inbound, "from_a.bin")) == payload, "file at the caller differs")


def caller_deciphers_bytes_read_ahead_with_m_ok(root):
    rc, log, frames, payload, b = scripted_answerer(root)
    check(rc == 0, "caller status %s: %r" % (rc, log[-1500:]))
    logged(log, "session in CRYPT mode")
    got_and_file(frames, payload, b)


def caller_follows_a_crypt_reply_to_a_plain_password_of_a_nomd_node(root):
    # No challenge: a plain password to a node that forbids CRAM-MD5 (md -1),
    # and still the answerer's reply decides.
    rc, log, frames, payload, b = scripted_answerer(root, cram=False, node_opts="-nomd")
    check(rc == 0, "caller status %s: %r" % (rc, log[-1500:]))
    logged(log, "session in CRYPT mode")
    got_and_file(frames, payload, b)


def caller_stays_clear_when_the_reply_lacks_crypt(root):
    # CRYPT in the answerer's greeting does not count: its reply does.
    rc, log, frames, payload, b = scripted_answerer(root, greeting_opt=" CRYPT", reply="OPT EXTCMD")
    check(rc == 0, "caller status %s: %r" % (rc, log[-1500:]))
    not_logged(log, "session in CRYPT mode")
    got_and_file(frames, payload, b)


def caller_without_crypt_ends_a_session_the_remote_enciphers(root):
    rc, log, frames, payload, b = scripted_answerer(root, no_crypt=True)
    check(rc != 0, "caller succeeded")
    logged(log, "remote switched CRYPT mode on that we did not agree to")
    check(not os.path.exists(os.path.join(b.inbound, "from_a.bin")), "file stored")


def caller_ends_a_plain_password_session_the_remote_enciphers(root):
    # md 0: CRYPT is not agreed however the answerer replies.
    rc, log, frames, payload, b = scripted_answerer(root, cram=False)
    check(rc != 0, "caller succeeded")
    logged(log, "Crypt allowed only with MD5 authentication")
    logged(log, "remote switched CRYPT mode on that we did not agree to")
    check(not os.path.exists(os.path.join(b.inbound, "from_a.bin")), "file stored")


def clear_answerer(root, password, env, challenge, m_ok):
    """A scripted answerer of the kind that puts CRYPT into every option
    reply and enciphers only when the caller offered it too: this one never
    does. It sends one file behind its M_OK and takes one from mavex.
    Returns (caller status, caller log, caller's options, password sent,
    files mavex confirmed, data mavex sent, peer's payload, mavex's payload, site)."""
    b = Site(root, "b", B_ADDR, "node %s 127.0.0.1 %s\n" % (A_ADDR, password))
    to_a = queue_file(b, A_HEX, "to_a.bin", 70000)
    ours, theirs = socket_pair()
    proc = start_caller_env(b, ours, env)
    ours.close()
    peer = Peer(theirs.fileno(), timeout=20)
    first = [command_frame(M_NUL, "OPT CRAM-MD5-" + CHALLENGE)] if challenge else []
    peer.send_raw(b"".join(first + peer.greeting() + [command_frame(M_ADR, " " + A_ADDR)]))
    options = []
    while True:
        f = peer.frame()
        check(f is not None, "caller closed before M_PWD; %r" % peer.seen[-6:])
        if f.cmd == M_NUL and f.text.startswith("OPT "):
            options += f.text.split()[1:]
        if f.cmd == M_PWD:
            break
    sent_password = f.text
    payload = make_file(os.path.join(root, "from_a.bin"), 90000)
    peer.send_raw(command_frame(M_NUL, "OPT MB CRYPT") + command_frame(M_OK, m_ok)
                  + command_frame(M_FILE, "from_a.bin %d %d 0" % (len(payload), FILE_TIME))
                  + b"".join(data_frame(payload[i:i + 4096]) for i in range(0, len(payload), 4096))
                  + command_frame(M_EOB))
    got, data, offer, eobs = [], b"", None, 0
    while True:
        f = peer.frame()
        if f is None:
            break
        if not f.is_cmd:
            data += f.body
            if offer and len(data) == int(offer[1]):
                peer.send(M_GOT, " ".join(offer[:3]))
        elif f.cmd == M_FILE:
            offer, data = f.text.split(), b""
        elif f.cmd == M_GOT:
            got.append(f.text)
        elif f.cmd == M_EOB:
            eobs += 1
            if eobs > 1:
                peer.send(M_EOB)
    theirs.close()
    rc, out = finish(proc, 30)
    return rc, b.log_text() + out, options, sent_password, got, data, payload, to_a, b


def caller_stays_clear_with_an_answerer_that_always_offers_crypt(root):
    # (case, node password, caller environment, challenge sent, M_OK, CRYPT offered, password sent)
    cram = cram_answer(PASSWORD, CHALLENGE)
    cases = (
        ("-r", PASSWORD, {"MAVEX_TEST_NO_CRYPT": "1"}, True, "secure", False, cram),
        ("-m", PASSWORD, {"MAVEX_TEST_NO_MD5": "1", "MAVEX_TEST_NO_CRYPT": "1"}, True, "secure", False, PASSWORD),
        ("no password", "-", {}, False, "non-secure", False, "-"),
        ("plain md 0", PASSWORD, {}, False, "secure", True, PASSWORD),
    )
    for name, password, env, challenge, m_ok, offers, sent in cases:
        rc, log, options, sent_password, got, data, payload, to_a, b = clear_answerer(
            os.path.join(root, name.replace(" ", "_")), password, env, challenge, m_ok)
        check(rc == 0, "%s: caller status %s: %r" % (name, rc, log[-1500:]))
        logged(log, "done (to %s, OK" % A_ADDR)
        check(("CRYPT" in options) == offers, "%s: caller options %r" % (name, options))
        check(sent_password == sent, "%s: password sent %r" % (name, sent_password))
        not_logged(log, "session in CRYPT mode")
        not_logged(log, "remote switched CRYPT mode")
        check(got == ["from_a.bin %d %d" % (len(payload), FILE_TIME)], "%s: confirmed %r" % (name, got))
        inbound = b.inbound if m_ok == "secure" else b.inbound_nonsecure
        check(read(os.path.join(inbound, "from_a.bin")) == payload, "%s: file at the caller differs" % name)
        check(data == to_a, "%s: file from the caller differs" % name)


def main():
    run_cases([large_files_cross_enciphered_both_ways_between_two_mavex, r_option_keeps_the_session_in_clear,
               unprotected_session_never_enciphers, scripted_caller_exchanges_files_with_mavex_answerer,
               caller_deciphers_bytes_read_ahead_with_m_ok,
               caller_follows_a_crypt_reply_to_a_plain_password_of_a_nomd_node,
               caller_stays_clear_when_the_reply_lacks_crypt,
               caller_without_crypt_ends_a_session_the_remote_enciphers,
               caller_ends_a_plain_password_session_the_remote_enciphers,
               caller_stays_clear_with_an_answerer_that_always_offers_crypt])


if __name__ == "__main__":
    main()
