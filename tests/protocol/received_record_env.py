"""Helpers of the scripts on received files kept in partial pairs after a failed move.

A move into the inbound is made to fail by putting a regular file where the
inbound directory was (mavex refuses to start without an inbound, so this
happens after its start-up). Also: a login with the inbound broken from the
start of the session, the result of a session, and a file offered again by a
scripted caller that answers mavex's M_GET.

Standard library only; every wait has a timeout.
"""

import os
import select
import time

from mavex_env import B_ADDR, FILE_TIME, M_EOB, M_FILE, M_GET, ScriptedCaller, check


def break_inbound(site):
    """A regular file where the inbound directory was: every move there fails."""
    os.rename(site.inbound, site.inbound + ".held")
    with open(site.inbound, "w") as f:
        f.write("not a directory")


def mend_inbound(site):
    os.unlink(site.inbound)
    os.rename(site.inbound + ".held", site.inbound)


def caller(mavex, site, options="", broken=False):
    """A scripted caller logged in; broken: the inbound is broken once mavex has greeted.

    mavex greets after its start-up, which needs the inbound; whatever it
    moves after the login (before any file) then meets the broken inbound.
    The caller of this function mends it (mend_inbound).
    """
    c = ScriptedCaller(mavex, site, options=options)
    if broken:
        greeting = c.peer.read_greeting

        def greeting_then_break(*args, **kwargs):
            challenge = greeting(*args, **kwargs)
            break_inbound(site)
            return challenge

        c.peer.read_greeting = greeting_then_break
    try:
        return c.login()
    except Exception:
        if broken and os.path.isfile(site.inbound):
            mend_inbound(site)
        raise


def command_until(c, cmd):
    """Command frames up to and including the next cmd (M_NUL notes skipped)."""
    while True:
        f = c.frame()
        if f.cmd == cmd:
            return f


def session_result(log):
    return "OK" if "done (from %s, OK" % B_ADDR in log else "failed"


def quiet_for(c, seconds):
    """True when mavex sends no frame but M_NUL notes and its M_EOB for `seconds`; else its frame."""
    deadline = time.monotonic() + seconds
    while True:
        if not c.peer.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            r, _, _ = select.select([c.peer.rfd], [], [], left)
            if not r:
                return True
        f = c.frame()
        if f.cmd != M_EOB:
            return f


def offer_again(c, name, payload, offset_word, time_=FILE_TIME):
    """Offers a file again (offset_word "0" or "-1") and sends what mavex asks for.

    An M_GET is answered by an offer at its offset and the bytes from there;
    without one (a plain offer taken at 0) the whole file goes. Returns
    (mavex's answer after the data, the offset mavex asked for or None).
    """
    c.send(M_FILE, "%s %d %d %s" % (name, len(payload), time_, offset_word))
    asked = None
    if offset_word == "-1":
        f = answer(c)
    else:
        f = quiet_for(c, 1.5)
    if f is not True:
        check(f.cmd == M_GET, "expected M_GET or nothing after the offer of %s, got %r" % (name, f))
        words = f.text.split(" ")
        check(words[:3] == [name, str(len(payload)), str(time_)], "M_GET %r" % f.text)
        asked = int(words[3])
        check(0 <= asked <= len(payload), "M_GET %r" % f.text)
        c.offer(name, len(payload), time_, asked)
    start = asked or 0
    c.data(payload[start:])
    return answer(c), asked


def answer(c):
    """mavex's next command frame other than its M_EOB (M_NUL notes skipped)."""
    while True:
        f = c.frame()
        if f.cmd != M_EOB:
            return f
