# The hook script of the load benchmark (bench/load_bench.py --perl-hooks):
# the three hooks that run in every session, doing light work.
my %by_level;

sub on_log {
    $by_level{$lvl}++;
    return 0;
}

sub on_handshake {
    return undef unless @he;
    return undef;
}

sub after_session {
    Log(4, "session with @he: $files_rcvd/$files_sent files, rc=$rc");
}
