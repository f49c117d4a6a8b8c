"""What a partial pair records decides whether mavex delivers it on its own.

Scripted callers send files to `mavex -i` (running as the test, root):

1. A description a local user put in a temp-inbound open to everyone (root's,
   mode 1777) is never taken for mavex's own. An unlisted caller without a
   password offers the file the user's description names and sends part of
   it before its line drops; the user then renames a new description over
   its own, naming a packet of the protected node, which logs in and sends
   nothing. Nothing of that name reaches either inbound, the user's
   description is left as the user wrote it, and the bytes mavex received
   are in a pair of its own, not at the user's stem.
2. A caller without a password that asks for ND mode gets its file
   confirmed and drops the line before its end of batch. A protected node
   that lists the caller's address among its own logs in next. The file is
   in the non-secure inbound once, with its bytes, and never in the secure
   one, whichever session moved it.
3. A file the sender was never told it had is not delivered on its own:
   a. received whole without ND while the inbound is broken (M_ERR), it is
      not delivered by the next session, which offers nothing; the sender
      offers it again and it is delivered, one copy in all, also when a
      tosser took what was in the inbound between the sessions;
   b. received whole the same way, then offered again in a session whose
      before_recv hook answers it with M_SKIP, it is not delivered at that
      session's end.

Usage: python3 received_record_test.py <path-to-mavex>
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (B_ADDR, FILE_TIME, M_ADR, M_EOB, M_ERR, M_GET, M_GOT, M_NUL, M_OK, M_PWD,  # noqa: E402
                       M_SKIP, NAMES, ScriptedCaller, check, command_frame, content, pair, read, run_cases, wait_for)
from binkp_peer import PeerError  # noqa: E402
from received_record_env import break_inbound, mend_inbound  # noqa: E402

MAVEX = sys.argv[1]
STRANGER = "2:5020/99@fidonet"   # no node line: its sessions are not protected
LOCAL_USER = 12345               # a user of the system who can write the temp-inbound
PLANTED_STEM = "deadbeef"


# -- callers --

class UnlistedCaller(ScriptedCaller):
    """A scripted caller logged in as STRANGER without a password ("-"): a non-secure session."""

    def login(self):
        self.peer.read_greeting()
        frames = self.peer.greeting(version="VER scripted/1.0 " + self.version)
        frames.append(command_frame(M_ADR, " " + STRANGER))
        if self.options:
            frames.append(command_frame(M_NUL, "OPT " + self.options))
        frames.append(command_frame(M_PWD, "-"))
        self.peer.send_raw(b"".join(frames))
        while True:
            f = self.frame()
            if f.cmd == M_NUL and f.text.startswith("OPT "):
                self.remote_options = f.text
                continue
            check(f.cmd == M_OK, "expected M_OK, got %r" % f)
            check(f.text == "non-secure", "the unlisted caller's session is %r" % f.text)
            return self


def command_until(c, cmd):
    """Command frames up to and including the next cmd; the last one."""
    while True:
        f = c.frame()
        if f.cmd == cmd:
            return f


def answer_to(c):
    """mavex's next command frame other than its M_EOB."""
    while True:
        f = c.frame()
        if f.cmd != M_EOB:
            return f


def offered_as_a_sender_does(c, name, payload):
    """Offers the file at 0 and sends it, from where mavex asks if it asks (M_GET).

    Returns mavex's answer frame; M_GOT or M_SKIP before any data means it
    wanted none.
    """
    c.offer(name, len(payload), FILE_TIME)
    offset = 0
    try:
        asked = c.frame(timeout=2.0)    # mavex asks for a resume at once, or waits for the data
    except PeerError:
        asked = None
    while asked is not None and asked.cmd == M_EOB:
        try:
            asked = c.frame(timeout=2.0)
        except PeerError:
            asked = None
    if asked is not None and asked.cmd in (M_GOT, M_SKIP, M_ERR):
        return asked
    if asked is not None:
        check(asked.cmd == M_GET, "answer %r before the data" % asked)
        offset = int(asked.text.split(" ")[3])
        c.offer(name, len(payload), FILE_TIME, offset)
    c.data(payload[offset:])
    return answer_to(c)


def session(caller):
    """Runs a logged-in caller's session to its end, offering nothing more; (status, log of this session)."""
    before = len(caller.site.log_text())
    try:
        rc, log = caller.end()
    except Exception:
        caller.kill()
        raise
    return rc, log[before:]


def ended_ok(log):
    return "done (from %s, OK" % B_ADDR in log


# -- the spool --

def copies(folders, payload):
    """Paths of the regular files under the folders that hold exactly payload."""
    found = []
    for folder in folders:
        for d, _, names in os.walk(folder):
            for n in names:
                p = os.path.join(d, n)
                if os.path.isfile(p) and not os.path.islink(p) and read(p) == payload:
                    found.append(p)
    return sorted(found)


def data_files(site):
    """The regular data files in the site's temp-inbound (links not followed)."""
    found = []
    for n in os.listdir(site.temp_inbound):
        p = os.path.join(site.temp_inbound, n)
        if n.endswith(".dt") and os.path.isfile(p) and not os.path.islink(p):
            found.append(p)
    return found


def whole_but_unconfirmed(mavex_site, name, payload):
    """A first session sends the file whole without ND while the inbound is broken: M_ERR, the pair kept."""
    c = ScriptedCaller(MAVEX, mavex_site).login()
    try:
        c.expect(M_EOB)
        break_inbound(mavex_site)
        answer = c.send_file(name, payload)
        check(answer.cmd == M_ERR, "a file whose move failed: expected M_ERR, got %r" % answer)
    finally:
        c.close()
        mend_inbound(mavex_site)
    held = [p for p in (os.path.join(mavex_site.temp_inbound, n) for n in mavex_site.partials())
            if p.endswith(".dt") and read(p) == payload]
    check(len(held) == 1, "the whole file is not kept in one pair: %s" % mavex_site.partials())
    check(os.listdir(mavex_site.inbound) == [], "the inbound holds %s" % os.listdir(mavex_site.inbound))


# -- a local user --

def as_local_user(action):
    """Runs action() in a child process of LOCAL_USER's; fails when it fails."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setresgid(LOCAL_USER, LOCAL_USER, LOCAL_USER)
            os.setresuid(LOCAL_USER, LOCAL_USER, LOCAL_USER)
            action()
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "the local user's action failed")


def user_writes(path, text):
    """Makes a new file of LOCAL_USER's at path (never through a link or over a file)."""
    def write():
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        with os.fdopen(fd, "w") as f:
            f.write(text)
    as_local_user(write)


def user_renames_over(path, text):
    """LOCAL_USER writes a new file beside path and renames it over path."""
    def replace():
        fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.rename(path + ".new", path)
    as_local_user(replace)


def open_to_everyone(root, site):
    """The site's temp-inbound becomes root's with mode 1777, reachable by every user."""
    os.chmod(root, 0o755)
    for d in (site.dir, site.temp_inbound):
        os.chmod(d, 0o755)
    os.chown(site.temp_inbound, 0, 0)
    os.chmod(site.temp_inbound, 0o1777)


# -- the cases --

def a_planted_description_never_lets_a_strangers_bytes_into_the_secure_inbound(root):
    if os.geteuid() != 0:
        print("skipped: needs root to act as a local user")
        return
    a, _ = pair(root)
    open_to_everyone(root, a)
    planted_hr = os.path.join(a.temp_inbound, PLANTED_STEM + ".hr")
    planted_dt = os.path.join(a.temp_inbound, PLANTED_STEM + ".dt")
    user_writes(planted_hr, "evil.zip 9000 %d %s\n" % (FILE_TIME, STRANGER))

    payload = content(9000, "evil")
    sent = payload[:5000]
    c = UnlistedCaller(MAVEX, a)
    try:
        c.login()
        c.offer("evil.zip", len(payload), FILE_TIME)
        c.data(sent)
        # Until its 5000 bytes are in a data file; then the line drops.
        wait_for(lambda: any(os.path.getsize(p) == len(sent) for p in data_files(a)),
                 what="the 5000 bytes in a data file")
    finally:
        c.close()

    wrong = []
    after_cut = sorted(os.listdir(a.temp_inbound))
    print("planted description, after the cut line: temp-inbound %s" % after_cut)
    if os.path.lexists(planted_dt):
        wrong.append("mavex made or wrote %s at the user's stem (%d bytes)"
                     % (os.path.basename(planted_dt), os.lstat(planted_dt).st_size))
    own = [n for n in after_cut if n.endswith(".dt") and not n.startswith(PLANTED_STEM)
           and n[:-3] + ".hr" in after_cut and read(os.path.join(a.temp_inbound, n)) == sent]
    if len(own) != 1:
        wrong.append("the 5000 bytes received are not in one pair of mavex's own stem: %s" % after_cut)
    for n in own:
        for ext in (".dt", ".hr"):
            st = os.lstat(os.path.join(a.temp_inbound, n[:-3] + ext))
            if st.st_uid != os.geteuid():
                wrong.append("%s%s belongs to uid %d" % (n[:-3], ext, st.st_uid))

    forged = "evil.pkt 5000 %d %s\n" % (FILE_TIME, B_ADDR)
    user_renames_over(planted_hr, forged)
    rc, log = session(ScriptedCaller(MAVEX, a).login())
    check(rc == 0 and ended_ok(log), "the protected node's session failed: %r" % log[-1500:])

    delivered = [os.path.join(d, n) for d in (a.inbound, a.inbound_nonsecure) for n in os.listdir(d)
                 if n.startswith("evil.")]
    print("planted description, after the protected node's session: inbounds %s, temp-inbound %s"
          % ([os.path.relpath(p, a.dir) for p in delivered], sorted(os.listdir(a.temp_inbound))))
    if delivered:
        wrong.append("delivered: %s" % [os.path.relpath(p, a.dir) for p in delivered])
    st = os.lstat(planted_hr) if os.path.lexists(planted_hr) else None
    if st is None:
        wrong.append("the user's description was removed")
    elif st.st_uid != LOCAL_USER or read(planted_hr) != forged.encode():
        wrong.append("the user's description was changed (uid %d, %r)" % (st.st_uid, read(planted_hr)))
    if os.path.lexists(planted_dt):
        wrong.append("a data file stands at the user's stem at the end (%d bytes)" % os.lstat(planted_dt).st_size)
    check(not wrong, "; ".join(wrong))


def a_file_confirmed_to_a_caller_told_non_secure_stays_out_of_the_secure_inbound(root):
    a, _ = pair(root)
    payload = content(12000, "non-secure")
    c = UnlistedCaller(MAVEX, a, options="NR ND")
    try:
        c.login()
        c.offer("told.zip", len(payload), FILE_TIME)
        c.data(payload)
        got = command_until(c, M_GOT)
        check(got.text == "told.zip %d %d" % (len(payload), FILE_TIME), "confirmation %r" % got)
    finally:
        c.close()     # the line drops before our M_EOB
    print("told non-secure, after the cut line: non-secure inbound %s, secure inbound %s, temp-inbound %s"
          % (os.listdir(a.inbound_nonsecure), os.listdir(a.inbound), a.partials()))

    rc, log = session(ScriptedCaller(MAVEX, a, akas=(STRANGER,)).login())
    check(rc == 0 and ended_ok(log), "the protected node's session failed: %r" % log[-1500:])
    print("told non-secure, after the protected node's session: non-secure inbound %s, secure inbound %s, "
          "temp-inbound %s" % (os.listdir(a.inbound_nonsecure), os.listdir(a.inbound), a.partials()))
    wrong = []
    if os.listdir(a.inbound):
        wrong.append("the secure inbound holds %s" % os.listdir(a.inbound))
    if os.listdir(a.inbound_nonsecure) != ["told.zip"]:
        wrong.append("the non-secure inbound holds %s" % os.listdir(a.inbound_nonsecure))
    elif read(os.path.join(a.inbound_nonsecure, "told.zip")) != payload:
        wrong.append("the file in the non-secure inbound is not the bytes sent")
    found = copies([a.inbound, a.inbound_nonsecure], payload)
    if len(found) != 1:
        wrong.append("%d copies delivered: %s" % (len(found), [os.path.relpath(p, a.dir) for p in found]))
    if a.partials():
        wrong.append("partials left: %s" % a.partials())
    check(not wrong, "; ".join(wrong))


def an_unconfirmed_whole_file_is_delivered_only_when_offered_again_and_once(root):
    a, _ = pair(root)
    payload = content(20000, "twice")
    whole_but_unconfirmed(a, "twice.bin", payload)

    wrong = []
    rc, log = session(ScriptedCaller(MAVEX, a).login())
    check(rc == 0 and ended_ok(log), "the session offering nothing failed: %r" % log[-1500:])
    print("unconfirmed, after a session offering nothing: inbound %s, temp-inbound %s"
          % (os.listdir(a.inbound), a.partials()))
    if os.listdir(a.inbound):
        wrong.append("a session offering nothing delivered %s" % os.listdir(a.inbound))
    # A tosser takes whatever is in the inbound.
    tossed = os.path.join(root, "tossed")
    os.makedirs(tossed)
    for n in os.listdir(a.inbound):
        os.rename(os.path.join(a.inbound, n), os.path.join(tossed, n))

    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        answer = offered_as_a_sender_does(c, "twice.bin", payload)
    except Exception:
        c.kill()
        raise
    rc, log = session(c)
    check(answer.cmd == M_GOT, "the file offered again: expected M_GOT, got %r" % answer)
    check(rc == 0 and ended_ok(log), "the session offering it again failed: %r" % log[-1500:])
    found = copies([a.inbound, tossed], payload)
    print("unconfirmed, after the sender offered it again: copies %s" % [os.path.relpath(p, root) for p in found])
    if len(found) != 1:
        wrong.append("%d copies delivered in all: %s" % (len(found), [os.path.relpath(p, root) for p in found]))
    if os.listdir(a.inbound) != ["twice.bin"] or read(os.path.join(a.inbound, "twice.bin")) != payload:
        wrong.append("the inbound holds %s after the file was offered again" % os.listdir(a.inbound))
    if a.partials():
        wrong.append("partials left: %s" % a.partials())
    check(not wrong, "; ".join(wrong))


def a_whole_file_skipped_by_before_recv_is_not_delivered_at_the_sessions_end(root):
    a, _ = pair(root)
    payload = content(20000, "skipped")
    whole_but_unconfirmed(a, "skipped.bin", payload)
    hooks = os.path.join(a.dir, "hooks.pl")
    with open(hooks, "w") as f:
        f.write("sub before_recv { return $name eq 'skipped.bin' ? 3 : 0; }\n")
    a.add("perl-hooks %s\nperl-strict\n" % hooks)

    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        c.offer("skipped.bin", len(payload), FILE_TIME)
        answer = answer_to(c)
    except Exception:
        c.kill()
        raise
    rc, log = session(c)
    check(answer.cmd == M_SKIP, "before_recv's verdict: expected M_SKIP, got %r (M_%s)"
          % (answer, NAMES[answer.cmd]))
    check(rc == 0 and ended_ok(log), "the session failed: %r" % log[-1500:])
    print("skipped by before_recv, after the session: inbound %s, temp-inbound %s"
          % (os.listdir(a.inbound), a.partials()))
    check(os.listdir(a.inbound) == [], "delivered at the session's end: %s" % os.listdir(a.inbound))
    check(copies([a.inbound, a.inbound_nonsecure], payload) == [], "delivered in a non-secure inbound")


def main():
    run_cases((a_planted_description_never_lets_a_strangers_bytes_into_the_secure_inbound,
               a_file_confirmed_to_a_caller_told_non_secure_stays_out_of_the_secure_inbound,
               an_unconfirmed_whole_file_is_delivered_only_when_offered_again_and_once,
               a_whole_file_skipped_by_before_recv_is_not_delivered_at_the_sessions_end))


if __name__ == "__main__":
    main()
