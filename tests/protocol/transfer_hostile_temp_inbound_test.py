"""What a local user puts in the temp-inbound never takes a received file's place.

A scripted caller sends files to `mavex -i` while the test, as a user who
can write the temp-inbound, meddles with the partial file:

1. in the middle of a transfer the data file is renamed away and a file of
   the same size is put at its name: the caller gets no M_GOT, the inbound
   stays empty, the data received is untouched under its new name and the
   other file is left where it was;
2. a shorter file of mavex's own user put at the data file's name in the
   middle of a transfer is not resumed later either: the next session gets
   the whole file from its start, so that what is delivered holds the
   caller's bytes only, and a third finds it had; the file put there is left
   as it is;
3. a hard link, a symbolic link, a FIFO, or (mavex not running as root)
   another user's file mavex may not write is put at the data file's name
   of a partial left by a cut session: the next session receives that file
   afresh (neither waiting for a reader nor hanging) and the session's
   later files too, and what was put there, or what it leads to, is left
   as it was;
4. a pair of another user's that mavex (not running as root) may not
   remove, its description naming a file and the caller, refuses neither
   that file nor a later one, in that session or the next, and is left;
5. a process of another user puts a file of its own at <stem>.dt as each
   <stem>.hr appears: no offer is refused.

Usage: python3 transfer_hostile_temp_inbound_test.py <path-to-mavex>
"""

import ctypes
import os
import signal
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (FILE_TIME, M_EOB, M_ERR, M_GET, M_GOT, M_SKIP, NAMES, check, content,  # noqa: E402
                       first_part_sent, hand_over, logged, pair, read, run_cases, ScriptedCaller,
                       unprivileged)
from binkp_peer import PeerError  # noqa: E402

MAVEX = sys.argv[1]
SIZE = 20000
HALF = 10000


def a_file_swapped_in_mid_transfer_is_neither_delivered_nor_confirmed(root):
    a, _ = pair(root)
    payload = content(SIZE, "swapped")
    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        dt = first_part_sent(c, a, "swap.bin", payload, HALF)
        os.rename(dt, dt + ".away")
        imposter = content(SIZE, "imposter")
        with open(dt, "wb") as f:
            f.write(imposter)
        c.data(payload[HALF:])
        answer = c.frame()
        check(answer.cmd != M_GOT, "the swapped file was confirmed: %r" % answer)
        check(answer.cmd == M_ERR, "expected M_ERR, got %r" % answer)
    finally:
        rc, log = c.close()
    logged(log, "%s: partial file of swap.bin was replaced or moved, left as it is and not taken" % dt)
    check(os.listdir(a.inbound) == [], "the inbound holds %s" % os.listdir(a.inbound))
    check(read(dt + ".away") == payload, "the received data changed")
    check(read(dt) == imposter, "the file put at the partial's name changed")


def sent_as_a_sender_does(c, name, payload):
    """Offers the file at 0 and sends it, from where mavex asks if it asks (M_GET).

    (offset sent from, mavex's answer); the offset is None when mavex
    answered the offer itself (a file it has already).
    """
    c.offer(name, len(payload), FILE_TIME)
    offset = 0
    try:
        asked = c.frame(timeout=2.0)    # mavex asks for a resume at once, or waits for the data
    except PeerError:
        asked = None
    if asked is not None and asked.cmd in (M_GOT, M_SKIP):
        return None, asked    # had already: no data wanted
    if asked is not None:
        check(asked.cmd == M_GET, "answer %r before the data" % asked)
        offset = int(asked.text.split(" ")[3])
        c.offer(name, len(payload), FILE_TIME, offset)
    c.data(payload[offset:])
    answer = c.frame()
    while answer.cmd == M_EOB:
        answer = c.frame()
    return offset, answer


def a_shorter_file_put_at_a_partials_name_is_never_resumed(root):
    a, _ = pair(root)
    payload = content(SIZE, "peer")
    planted = content(5000, "planted")
    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        dt = first_part_sent(c, a, "short.bin", payload, HALF)
        with open(dt + ".new", "wb") as f:
            f.write(planted)
        os.rename(dt + ".new", dt)
        c.data(payload[HALF:])
        answer = c.frame()
        check(answer.cmd == M_ERR, "expected M_ERR, got %r" % answer)
    finally:
        rc, log = c.close()
    logged(log, "%s: partial file of short.bin was replaced or moved, left as it is and not taken" % dt)

    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        offset, answer = sent_as_a_sender_does(c, "short.bin", payload)
        check(offset == 0, "resumed at %d from the file put at the partial's name" % offset)
        check(answer.cmd == M_GOT, "expected M_GOT, got %r" % answer)
        rc, log = c.end()
    except Exception:
        c.kill()
        raise
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-2000:]))
    final = os.path.join(a.inbound, "short.bin")
    check(read(final) == payload, "what was delivered is not the caller's bytes alone")

    c = ScriptedCaller(MAVEX, a).login()
    try:
        c.expect(M_EOB)
        offset, answer = sent_as_a_sender_does(c, "short.bin", payload)
        check(answer.cmd in (M_GOT, M_SKIP), "expected it had, got %r" % answer)
        rc, log = c.end()
    except Exception:
        c.kill()
        raise
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-2000:]))
    check(os.listdir(a.inbound) == ["short.bin"], "the inbound holds %s" % os.listdir(a.inbound))
    check(read(final) == payload, "short.bin changed in the third session")
    check(read(dt) == planted, "the file put at the partial's name changed")
    check(a.partials() == [os.path.basename(dt)], "partials left: %s" % a.partials())


# What a local user puts at a cut partial's data file: (name, how it is put
# there, what mavex logs, mavex runs unprivileged). The unwritable file is
# another user's in a sticky folder, as in /tmp, which an unprivileged
# mavex can neither write nor remove.
PLANTED = (
    ("hard link", "link", "partial file has another name, dropped", False),
    ("symbolic link", "symlink", "partial file has another name, dropped", False),
    ("FIFO", "fifo", "partial file is not a regular file, dropped", False),
    ("another user's unwritable file", "foreign", "Permission denied", True),
)
PLANTER = 12345     # the local user who plants files


def run_unprivileged(root, site):
    """Hands the site to the unprivileged user; its temp-inbound becomes a sticky folder of root's."""
    uid = unprivileged()
    os.chmod(root, 0o755)
    hand_over(site.dir, uid)
    os.chown(site.temp_inbound, 0, 0)
    os.chmod(site.temp_inbound, 0o1777)
    return uid


def plant(how, dt, other):
    """Puts what `how` names at dt; returns a check that what it leads to is left as it was."""
    if how == "fifo":
        os.unlink(dt)
        os.mkfifo(dt)
        return lambda: True
    kept = content(3000, "other")
    with open(other, "wb") as f:
        f.write(kept)
    if how == "foreign":
        os.unlink(dt)
        os.rename(other, dt)
        os.chown(dt, PLANTER, PLANTER)
        os.chmod(dt, 0o644)
        return lambda: read(dt) == kept and os.stat(dt).st_uid == PLANTER
    os.unlink(dt)
    (os.link if how == "link" else os.symlink)(other, dt)
    return lambda: read(other) == kept


def send_planted_and_later(site, uid, payload, later):
    """One session sending planted.bin, then later.bin; (their answers, mavex's status, its log)."""
    c = ScriptedCaller(MAVEX, site, user=uid, timeout=20.0).login()
    try:
        c.expect(M_EOB)
        answers = [c.send_file("planted.bin", payload, FILE_TIME).cmd,
                   c.send_file("later.bin", later, FILE_TIME).cmd]
        rc, log = c.end()
    except Exception:
        c.kill()
        raise
    return answers, rc, log


def planted_at_a_partials_data_file_the_file_is_received_afresh_in_the_same_session(root, row):
    what, how, shown, unprivileged_only = row
    a, _ = pair(root)
    uid = None
    if unprivileged_only:
        uid = run_unprivileged(root, a) if unprivileged() is not None else None
        if uid is None:
            print("%s: skipped, needs root to run mavex as another user" % what)
            return
    payload, later = content(SIZE, "planted"), content(5000, "later")
    c = ScriptedCaller(MAVEX, a, user=uid).login()
    c.expect(M_EOB)
    dt = first_part_sent(c, a, "planted.bin", payload, HALF)
    c.close()   # the connection is cut: the partial stays for a resume
    left_alone = plant(how, dt, os.path.join(root, "other"))

    answers, rc, log = send_planted_and_later(a, uid, payload, later)
    check(answers == [M_GOT, M_GOT], "%s: answers %s, expected M_GOT for both" % (what, [NAMES[x] for x in answers]))
    check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-2000:]))
    logged(log, "%s: %s" % (dt, shown))
    check(left_alone(), "%s: what was planted, or what it leads to, changed" % what)
    check(read(os.path.join(a.inbound, "planted.bin")) == payload, "planted.bin not received whole")
    check(read(os.path.join(a.inbound, "later.bin")) == later, "later.bin not received whole")


def as_planter(action):
    """Runs action() in a child process of the planting user; true when it succeeded."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.setgid(PLANTER)
            os.setuid(PLANTER)
            action()
            code = 0
        finally:
            os._exit(code)
    return os.waitpid(pid, 0)[1] == 0


def a_pair_another_user_planted_refuses_no_file(root):
    """A pair of another user's that mavex (not root) cannot remove from the sticky folder is passed over."""
    a, _ = pair(root)
    uid = run_unprivileged(root, a) if unprivileged() is not None else None
    if uid is None:
        print("planted pair: skipped, needs root to run mavex as another user")
        return
    payload, later = content(SIZE, "planted description"), content(5000, "later")
    hr = os.path.join(a.temp_inbound, "0badc0de.hr")

    def write_description():
        fd = os.open(hr, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"planted.bin %d %d 2:5020/2@fidonet\n" % (SIZE, FILE_TIME))
        os.close(fd)
        fd = os.open(hr[:-3] + ".dt", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, b"planted")
        os.close(fd)

    check(as_planter(write_description), "the planting user could not write its description")
    for _ in range(2):    # in one session, then in the next
        answers, _, _ = send_planted_and_later(a, uid, payload, later)
        print("planted pair: answers %s" % [NAMES[x] for x in answers])
        check(answers == [M_GOT, M_GOT], "answers %s, expected M_GOT for both" % [NAMES[x] for x in answers])
        check(read(os.path.join(a.inbound, "planted.bin")) == payload, "planted.bin not received whole")
        check(read(os.path.join(a.inbound, "later.bin")) == later, "later.bin not received whole")
        os.unlink(os.path.join(a.inbound, "planted.bin"))    # a tosser took them
        os.unlink(os.path.join(a.inbound, "later.bin"))
    check(os.stat(hr).st_uid == PLANTER and read(hr[:-3] + ".dt") == b"planted", "the planted pair was changed")


TRIES = 30
IN_CREATE = 0x100


def start_planter(folder):
    """A process of PLANTER's that puts a file of its own at <stem>.dt as each <stem>.hr is made in folder."""
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.setgroups([])
            os.setresgid(PLANTER, PLANTER, PLANTER)
            os.setresuid(PLANTER, PLANTER, PLANTER)
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(0)
            if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CREATE) < 0:
                os._exit(1)
            os.write(ready_w, b"r")
            while True:
                events = os.read(fd, 4096)
                at = 0
                while at + 16 <= len(events):
                    length = struct.unpack_from("iIII", events, at)[3]
                    name = events[at + 16:at + 16 + length].rstrip(b"\0").decode("latin-1")
                    at += 16 + length
                    if name.endswith(".hr"):
                        try:
                            os.close(os.open(os.path.join(folder, name[:-3] + ".dt"),
                                             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644))
                        except OSError:
                            pass
        finally:
            os._exit(1)
    os.close(ready_w)
    started = os.read(ready_r, 1) == b"r"   # EOF when the planter ended
    os.close(ready_r)
    if not started:
        os.waitpid(pid, 0)
    check(started, "the planter did not start")
    return pid


def a_file_planted_at_each_new_data_file_never_gets_an_offer_refused(root):
    if unprivileged() is None:
        print("skipped: needs root to run mavex and the planter as other users")
        return
    a, _ = pair(root)
    uid = run_unprivileged(root, a)
    planter = start_planter(a.temp_inbound)
    refused = []
    try:
        for i in range(TRIES):
            name, payload = "race%d.bin" % i, content(3000, "race%d" % i)
            c = ScriptedCaller(MAVEX, a, user=uid).login()
            try:
                c.expect(M_EOB)
                answer = c.send_file(name, payload, FILE_TIME)
                rc, log = c.end()
            except Exception:
                c.kill()
                raise
            check(rc == 0, "mavex status %d; log tail %r" % (rc, log[-2000:]))
            if answer.cmd != M_GOT:
                refused.append(name)
            elif read(os.path.join(a.inbound, name)) != payload:
                refused.append(name + " (not whole)")
    finally:
        os.kill(planter, signal.SIGKILL)
        os.waitpid(planter, 0)
    print("a file planted at each new data file: %d of %d offers refused" % (len(refused), TRIES))
    check(not refused, "refused: %s" % refused)


def main():
    cases = [a_file_swapped_in_mid_transfer_is_neither_delivered_nor_confirmed,
             a_shorter_file_put_at_a_partials_name_is_never_resumed]
    cases += [(planted_at_a_partials_data_file_the_file_is_received_afresh_in_the_same_session, row)
              for row in PLANTED]
    cases.append(a_pair_another_user_planted_refuses_no_file)
    cases.append(a_file_planted_at_each_new_data_file_never_gets_an_offer_refused)
    run_cases(cases)


if __name__ == "__main__":
    main()
