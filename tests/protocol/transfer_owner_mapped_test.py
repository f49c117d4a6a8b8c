"""Receiving onto a file system that gives every file one fixed owner.

Some mounts show every file with the same owner, whoever made it: vfat,
exfat or CIFS mounted with uid=, NFS with all_squash (or root_squash for
root), FUSE owner mapping. Here `bindfs --force-user=nobody` mounts a
folder that holds the answering mavex's inbounds and temporary inbound,
so each file mavex makes there shows another owner than its own. Files
offered are received whole (M_GOT, the inbound holds them, no partial
left), and a transfer cut off mid-file leaves a partial that the next
session resumes with M_GET at its length.

Needs /dev/fuse, bindfs and fusermount (scripts/setup.sh installs bindfs);
without them, or when the mount fails, the script exits 77 (skipped) and
says why. Each case takes its mount down at its end, bounded in time.

Usage: python3 transfer_owner_mapped_test.py <path-to-mavex>
"""

import glob
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mavex_env import (B_ADDR, FILE_TIME, M_EOB, M_GET, M_GOT, ScriptedCaller, check, content, logged,  # noqa: E402
                       mtime, not_logged, pair, read, run_cases, skip)

MAVEX = os.path.abspath(sys.argv[1])
FORCED_USER = "nobody"
COMMAND_TIMEOUT = 20
CALLERS = []


# -- the mount --

def forced_uid():
    try:
        return pwd.getpwnam(FORCED_USER).pw_uid
    except KeyError:
        return None


def fusermount():
    return shutil.which("fusermount3") or shutil.which("fusermount")


def unmount(path):
    """Takes the mount down: fusermount -u, lazily when busy, umount -l as a last resort."""
    for command in ([fusermount(), "-u", path], [fusermount(), "-uz", path], ["umount", "-l", path]):
        if command[0] is None or not os.path.ismount(path):
            continue
        try:
            subprocess.run(command, capture_output=True, timeout=COMMAND_TIMEOUT)
        except (OSError, subprocess.TimeoutExpired):
            pass
    deadline = time.monotonic() + COMMAND_TIMEOUT
    while os.path.ismount(path) and time.monotonic() < deadline:
        time.sleep(0.1)


class MappedMount:
    """A folder below root mounted on root/mapped, every file shown as owned by FORCED_USER."""

    def __init__(self, root):
        self.backing = os.path.join(root, "backing")
        self.path = os.path.join(root, "mapped")

    def __enter__(self):
        os.makedirs(self.backing, exist_ok=True)
        os.makedirs(self.path, exist_ok=True)
        subprocess.run(["bindfs", "--force-user=" + FORCED_USER, "--force-group=nogroup", self.backing, self.path],
                       check=True, capture_output=True, timeout=COMMAND_TIMEOUT)
        if not os.path.ismount(self.path):
            unmount(self.path)
            raise OSError("bindfs returned without a mount on %s" % self.path)
        return self

    def __exit__(self, *exc):
        end_callers()  # a mavex left running by a failed case would keep the mount busy
        unmount(self.path)

    def owner_shown(self):
        """The owner the mount shows for a file made now."""
        probe = os.path.join(self.path, "probe")
        with open(probe, "w"):
            pass
        try:
            return os.stat(probe).st_uid
        finally:
            os.unlink(probe)


def mount_problem():
    """Why the test cannot run here, or None."""
    if not os.path.exists("/dev/fuse"):
        return "FUSE is not available (no /dev/fuse)"
    if shutil.which("bindfs") is None:
        return "bindfs is not installed (scripts/setup.sh installs it)"
    if fusermount() is None:
        return "fusermount is not installed"
    if forced_uid() is None:
        return "no user %r to map every file to" % FORCED_USER
    if os.geteuid() == forced_uid():
        return "runs as %r, the owner the mount would show anyway" % FORCED_USER
    with tempfile.TemporaryDirectory(prefix="mavex-binkp-") as root:
        try:
            with MappedMount(root) as m:
                shown = m.owner_shown()
        except (OSError, subprocess.SubprocessError) as e:
            said = getattr(e, "stderr", None)
            return "cannot mount with bindfs: %s" % (said.decode("latin-1").strip() if said else e)
    if shown != forced_uid():
        return "the bindfs mount shows owner %d, not %r" % (shown, FORCED_USER)
    return None


# -- sessions --

def caller(site):
    """A logged-in scripted caller, ended as its case's mount is taken down."""
    c = ScriptedCaller(MAVEX, site)
    CALLERS.append(c)
    return c.login()


def end_callers():
    """Ends the mavex of a case that failed half way."""
    while CALLERS:
        c = CALLERS.pop()
        if c.proc.poll() is None:
            c.kill()


def session_ok(c):
    rc, log = c.end(timeout=20)
    check(rc == 0, "status %d; log tail %r" % (rc, log[-1500:]))
    logged(log, "done (from %s, OK" % B_ADDR)
    not_logged(log, "partial file belongs to another user")
    return log


def received(site, name, data, time_):
    """The file lies whole in the inbound with its time, shown as the mount's owner."""
    final = os.path.join(site.inbound, name)
    check(os.path.isfile(final) and read(final) == data, "%s not received whole" % name)
    check(mtime(final) == time_, "%s has time %d" % (name, mtime(final)))
    check(os.stat(final).st_uid == forced_uid(), "%s is not shown as %s's" % (name, FORCED_USER))


# -- cases --

def offered_files_are_received_whole(root):
    a, _ = pair(root)
    with MappedMount(root) as m:
        a.spool_under(m.path)
        files = [("first.bin", content(70000, "first"), FILE_TIME),
                 ("second.txt", content(1, "second"), FILE_TIME + 2),
                 ("third.pkt", content(3000, "third"), FILE_TIME + 4)]
        c = caller(a)
        c.expect(M_EOB)  # nothing is queued for the caller
        for name, data, time_ in files:
            answer = c.send_file(name, data, time_)
            check(answer.cmd == M_GOT and answer.text == "%s %d %d" % (name, len(data), time_),
                  "answer to %s: %r" % (name, answer))
        log = session_ok(c)
        for name, data, time_ in files:
            received(a, name, data, time_)
            logged(log, "rcvd: %s" % name)
        check(a.partials() == [], "partials left: %s" % a.partials())


def a_partial_cut_off_there_resumes_in_the_next_session(root):
    a, _ = pair(root)
    name, data, held = "cut.bin", content(300000, "cut"), 100000
    with MappedMount(root) as m:
        a.spool_under(m.path)
        c = caller(a)
        c.expect(M_EOB)
        c.offer(name, len(data), FILE_TIME)
        c.data(data[:held])
        c.close()
        dt = glob.glob(os.path.join(a.temp_inbound, "*.dt"))
        check(len(dt) == 1 and read(dt[0]) == data[:held], "partials after the cut: %s" % a.partials())

        c = caller(a)
        c.expect(M_EOB)
        c.offer(name, len(data), FILE_TIME)
        c.expect(M_GET, "%s %d %d %d" % (name, len(data), FILE_TIME, held))
        c.offer(name, len(data), FILE_TIME, held)
        c.data(data[held:])
        c.expect(M_GOT, "%s %d %d" % (name, len(data), FILE_TIME))
        log = session_ok(c)
        logged(log, "have %d byte(s) of %s" % (held, name))
        received(a, name, data, FILE_TIME)
        check(a.partials() == [], "partials left: %s" % a.partials())


def main():
    problem = mount_problem()
    if problem:
        skip(problem)
    run_cases((offered_files_are_received_whole,
               a_partial_cut_off_there_resumes_in_the_next_session))


if __name__ == "__main__":
    main()
