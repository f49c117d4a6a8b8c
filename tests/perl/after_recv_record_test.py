"""The after_recv hook on received files, with ND mode and failed moves.

A Perl script with an after_recv hook is named with `perl-hooks`; a
scripted caller sends files to `mavex -i`, plainly or in ND mode (`OPT NR
ND`: the file is confirmed before its move, which comes at the caller's
M_EOB). A move is made to fail by putting a regular file where the inbound
directory was.

1. A hook that writes a new file and renames it over $tmpfile: its file is
   taken only when no other user can replace files in the temporary
   inbound (no group or other write bit, or the sticky bit). In a folder
   that lets them (0777, 0770), mavex says so at start-up; a file received
   plainly is refused (M_ERR) and nothing the hook wrote is delivered; in
   ND mode (M_GOT already out) the bytes the caller sent are delivered
   unchanged, and the log says the hook's change was refused. In 1777 and
   0755 folders the hook's file is delivered.
2. A hook that shortens $tmpfile, then a failed move. Plainly (M_ERR): the
   caller's next offer of the file (NR or plain) is received from its first
   byte, and the inbound gets the hook's output of the whole file, never
   the hook's output followed by the tail of the caller's. The hook runs
   once in each session, each time on the whole file as sent. In ND mode
   (M_GOT out): a later good session that sends nothing leaves the pair
   alone, and once the inbound is back the file is delivered with the
   hook's output, the hook not run again.
3. The hook sees $name, $size and $time of the file moved in ND mode, also
   for two files of one batch and for a file whose session was cut after
   its M_GOT (moved as its sender's next session begins).

Usage: python3 after_recv_record_test.py <path-to-mavex>
"""

import glob
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "protocol"))
from mavex_env import (B_ADDR, FILE_TIME, M_EOB, M_ERR, M_GOT, check, content, data_file, logged,  # noqa: E402
                       mtime, not_logged, pair, read, run_cases)
from received_record_env import (answer, break_inbound, caller, command_until, mend_inbound,  # noqa: E402
                                 offer_again, session_result)

MAVEX = sys.argv[1]
OPEN_FOLDER = "lets other users replace files in it: an after_recv hook's new $tmpfile is not taken"


def hooked_site(root, body, temp_mode=0o755):
    """Site A with the Perl script `body` and its temporary inbound in mode temp_mode."""
    a, _ = pair(root)
    path = os.path.join(a.dir, "hooks.pl")
    with open(path, "w") as f:
        f.write(body)
    a.add("perl-hooks %s\nperl-strict\n" % path)
    os.chmod(a.temp_inbound, temp_mode)
    return a


def inbound_files(site):
    return {n: read(os.path.join(site.inbound, n)) for n in os.listdir(site.inbound)}


# -- 1. a new file renamed over $tmpfile --

RENAMING_HOOK = r"""
sub after_recv {
    open(my $in, '<', $tmpfile) or return 0;
    binmode $in;
    local $/;
    my $data = <$in>;
    close $in;
    $data =~ tr/a-z/A-Z/;
    open(my $out, '>', "$tmpfile.new") or return 0;
    binmode $out;
    print $out $data;
    close $out;
    rename("$tmpfile.new", $tmpfile);
    return 0;
}
"""

TEXT = b"plain lower-case text, line after line\n" * 150


def renaming_hook_case(root, temp_mode, options):
    """(site, answer to the file, log) of one session sending rewrite.txt."""
    a = hooked_site(root, RENAMING_HOOK, temp_mode)
    c = caller(MAVEX, a, options=options)
    c.expect(M_EOB)
    c.offer("rewrite.txt", len(TEXT), FILE_TIME)
    c.data(TEXT)
    got = answer(c)
    dt = data_file(a)
    rc, log = c.end()
    print("mode %o, %s: answer %r, inbound %s, temp-inbound %s"
          % (temp_mode, options or "plain", got, sorted(os.listdir(a.inbound)), a.partials()))
    return a, got, log, dt


def open_folder_logged(a, log):
    lines = [line for line in log.splitlines() if OPEN_FOLDER in line]
    check(lines and a.temp_inbound in lines[0], "no start-up line saying %s lets others replace files: %r"
          % (a.temp_inbound, lines))


def a_new_tmpfile_from_the_hook_is_refused_in_a_folder_others_can_write_to(root, mode):
    a, got, log, _ = renaming_hook_case(root, mode, "")
    check(got.cmd == M_ERR, "mode %o: expected M_ERR, got %r" % (mode, got))
    wrong = {n: len(d) for n, d in inbound_files(a).items() if d != TEXT}
    check(not wrong, "mode %o: the inbound got data the caller did not send: %s" % (mode, wrong))
    open_folder_logged(a, log)


def in_nd_mode_the_bytes_sent_are_delivered_when_the_hooks_new_tmpfile_is_refused(root):
    a, got, log, dt = renaming_hook_case(root, 0o777, "NR ND")
    check(got.cmd == M_GOT, "expected M_GOT, got %r" % got)
    final = os.path.join(a.inbound, "rewrite.txt")
    check(os.path.exists(final), "nothing delivered: inbound %s" % sorted(os.listdir(a.inbound)))
    check(read(final) != TEXT.upper(), "the hook's new file was delivered")
    check(read(final) == TEXT, "the delivered file is not what the caller sent")
    check(mtime(final) == FILE_TIME, "time %d" % mtime(final))
    check(set(os.listdir(a.inbound)) == {"rewrite.txt"}, "inbound %s" % sorted(os.listdir(a.inbound)))
    logged(log, "after_recv's change to %s refused, rewrite.txt delivered as received" % dt)
    open_folder_logged(a, log)


def the_hooks_new_tmpfile_is_delivered_where_no_other_user_can_replace_it(root, mode, options):
    a, got, log, _ = renaming_hook_case(root, mode, options)
    check(got.cmd == M_GOT, "mode %o: expected M_GOT, got %r" % (mode, got))
    final = os.path.join(a.inbound, "rewrite.txt")
    check(os.path.exists(final) and read(final) == TEXT.upper(), "mode %o: the hook's file is not delivered" % mode)
    not_logged(log, OPEN_FOLDER)
    not_logged(log, "after_recv's change to ")


# -- 2. the hook's rewrite, then a failed move --

def shortening_hook(runs):
    """Replaces each AAAA by B in place; appends "<size> <byte sum>" of what it found to runs."""
    return r"""
sub after_recv {
    open(my $fh, '+<', $tmpfile) or return 0;
    binmode $fh;
    local $/;
    my $data = <$fh>;
    open(my $log, '>>', '%s') or return 0;
    printf $log "%%d %%d\n", length($data), unpack('%%32C*', $data);
    close $log;
    $data =~ s/AAAA/B/g;
    seek($fh, 0, 0);
    print $fh $data;
    truncate($fh, length($data));
    close $fh;
    return 0;
}
""" % runs


LETTERS = b"".join(b"AAAA" + bytes([97 + i % 26]) * (1 + i % 7) + b"\n" for i in range(2400))[:20000]
HOOKED = LETTERS.replace(b"AAAA", b"B")
SEEN = "%d %d" % (len(LETTERS), sum(LETTERS) & 0xFFFFFFFF)


def hook_runs(runs):
    if not os.path.exists(runs):
        return []
    with open(runs) as f:
        return f.read().splitlines()


def shortened_then_refused(root):
    """Site A whose hook shortened hook.txt in a session where the move failed (no ND: M_ERR)."""
    runs = os.path.join(root, "runs")
    a = hooked_site(root, shortening_hook(runs))
    c = caller(MAVEX, a, broken=True)
    try:
        c.expect(M_EOB)
        got = c.send_file("hook.txt", LETTERS)
        check(got.cmd == M_ERR, "expected M_ERR for a file whose move failed, got %r" % got)
    finally:
        rc, log = c.close()
        mend_inbound(a)
    check(hook_runs(runs) == [SEEN], "the hook's runs: %r" % hook_runs(runs))
    check(os.listdir(a.inbound) == [], "inbound %s" % os.listdir(a.inbound))
    return a, runs


def a_file_offered_again_after_the_hook_and_a_failed_move_is_received_anew(root, word):
    a, runs = shortened_then_refused(root)
    before = len(a.log_text())
    c = caller(MAVEX, a, options="NR" if word == "-1" else "")
    c.expect(M_EOB)
    got, asked = offer_again(c, "hook.txt", LETTERS, word)
    rc, log = c.end()
    log = log[before:]
    final = os.path.join(a.inbound, "hook.txt")
    print("offset %s: M_GET at %s, answer %r, inbound %s, runs %r"
          % (word, asked, got, sorted(os.listdir(a.inbound)), hook_runs(runs)))
    check(asked in (None, 0), "offset %s: mavex asked for the rest from %s, after the hook's output" % (word, asked))
    check(got.cmd == M_GOT, "offset %s: expected M_GOT, got %r" % (word, got))
    check(os.path.exists(final), "offset %s: nothing delivered" % word)
    check(read(final) == HOOKED, "offset %s: delivered %d bytes, not the hook's output of the whole file"
          % (word, len(read(final))))
    # Two runs in all: one in the failed session, one on the file received
    # again; each on the whole file as the caller sent it.
    check(hook_runs(runs) == [SEEN, SEEN], "offset %s: the hook's runs %r, expected two on the whole file"
          % (word, hook_runs(runs)))
    check(a.partials() == [], "offset %s: partials left: %s" % (word, a.partials()))
    not_logged(log, "resumed from offset")


def a_confirmed_file_the_hook_shortened_waits_for_the_inbound_and_is_not_hooked_again(root):
    runs = os.path.join(root, "runs")
    a = hooked_site(root, shortening_hook(runs))
    c = caller(MAVEX, a, options="NR ND")
    c.offer("hook.txt", len(LETTERS), FILE_TIME)
    c.data(LETTERS)
    got = command_until(c, M_GOT)
    check(got.text == "hook.txt %d %d" % (len(LETTERS), FILE_TIME), "confirmation %r" % got)
    break_inbound(a)
    try:
        rc, log = c.end()    # the move comes at our M_EOB, after the M_GOT
    finally:
        mend_inbound(a)
    check(hook_runs(runs) == [SEEN], "the hook's runs: %r" % hook_runs(runs))
    check(os.listdir(a.inbound) == [], "inbound %s" % os.listdir(a.inbound))

    # A good session that sends nothing, the inbound still broken.
    before = len(a.log_text())
    c = caller(MAVEX, a, options="NR ND", broken=True)
    try:
        rc, log = c.end()
    finally:
        mend_inbound(a)
    log = log[before:]
    kept = [read(p) for p in glob.glob(os.path.join(a.temp_inbound, "*.dt"))]
    print("ND, session with the inbound broken: %s, temp-inbound %s, runs %r"
          % (session_result(log), a.partials(), hook_runs(runs)))
    check(session_result(log) == "OK", "the session failed: %r" % log[-1500:])
    not_logged(log, "partial file hook.txt removed")
    check(HOOKED in kept, "the confirmed file is gone from the temporary inbound: %s" % a.partials())

    # The inbound back.
    before = len(a.log_text())
    c = caller(MAVEX, a, options="NR ND")
    rc, log = c.end()
    log = log[before:]
    final = os.path.join(a.inbound, "hook.txt")
    print("ND, session with the inbound back: %s, inbound %s, runs %r"
          % (session_result(log), sorted(os.listdir(a.inbound)), hook_runs(runs)))
    check(os.path.exists(final), "the confirmed file is not delivered")
    check(read(final) == HOOKED, "delivered %d bytes, not the hook's output" % len(read(final)))
    check(hook_runs(runs) == [SEEN], "the hook ran again: %r" % hook_runs(runs))
    check(a.partials() == [], "partials left: %s" % a.partials())
    logged(log, ", received earlier from %s)" % B_ADDR)


# -- 3. $name, $size and $time in ND mode --

def recording_hook(records):
    return r"""
sub after_recv {
    open(my $fh, '>>', '%s') or return 0;
    print $fh "$name $size $time\n";
    close $fh;
    return 0;
}
""" % records


def records_of(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def the_hook_sees_name_size_and_time_of_files_moved_in_nd_mode(root):
    records = os.path.join(root, "records")
    a = hooked_site(root, recording_hook(records))
    files = (("first.txt", content(3000, "first"), FILE_TIME), ("second.bin", content(5000, "second"), FILE_TIME + 2))
    c = caller(MAVEX, a, options="NR ND")
    for name, payload, when in files:
        c.offer(name, len(payload), when)
        c.data(payload)
        got = command_until(c, M_GOT)
        check(got.text == "%s %d %d" % (name, len(payload), when), "confirmation %r" % got)
    rc, log = c.end()
    print("ND batch: hook saw %r" % records_of(records))
    check(records_of(records) == ["%s %d %d" % (n, len(p), t) for n, p, t in files],
          "the hook saw %r" % records_of(records))
    for name, payload, _ in files:
        check(read(os.path.join(a.inbound, name)) == payload, "%s not delivered" % name)


def the_hook_sees_name_size_and_time_of_a_file_moved_in_the_session_after_its_m_got(root):
    records = os.path.join(root, "records")
    a = hooked_site(root, recording_hook(records))
    payload = content(4000, "cut")
    c = caller(MAVEX, a, options="NR ND")
    c.offer("cut.txt", len(payload), FILE_TIME)
    c.data(payload)
    got = command_until(c, M_GOT)
    check(got.text == "cut.txt %d %d" % (len(payload), FILE_TIME), "confirmation %r" % got)
    c.close()    # no M_EOB: the line is cut
    print("cut session: hook saw %r, inbound %s" % (records_of(records), sorted(os.listdir(a.inbound))))
    # Confirmed, it is given its name as the next session of its sender
    # begins, before anything of that session.
    caller(MAVEX, a, options="NR ND").end()
    print("next session: hook saw %r, inbound %s" % (records_of(records), sorted(os.listdir(a.inbound))))
    check(records_of(records) == ["cut.txt %d %d" % (len(payload), FILE_TIME)],
          "the hook saw %r" % records_of(records))
    check(read(os.path.join(a.inbound, "cut.txt")) == payload, "cut.txt not delivered")


def main():
    run_cases(((a_new_tmpfile_from_the_hook_is_refused_in_a_folder_others_can_write_to, 0o777),
               (a_new_tmpfile_from_the_hook_is_refused_in_a_folder_others_can_write_to, 0o770),
               in_nd_mode_the_bytes_sent_are_delivered_when_the_hooks_new_tmpfile_is_refused,
               (the_hooks_new_tmpfile_is_delivered_where_no_other_user_can_replace_it, 0o1777, ""),
               (the_hooks_new_tmpfile_is_delivered_where_no_other_user_can_replace_it, 0o755, "NR ND"),
               (a_file_offered_again_after_the_hook_and_a_failed_move_is_received_anew, "-1"),
               (a_file_offered_again_after_the_hook_and_a_failed_move_is_received_anew, "0"),
               a_confirmed_file_the_hook_shortened_waits_for_the_inbound_and_is_not_hooked_again,
               the_hook_sees_name_size_and_time_of_files_moved_in_nd_mode,
               the_hook_sees_name_size_and_time_of_a_file_moved_in_the_session_after_its_m_got))


if __name__ == "__main__":
    main()
