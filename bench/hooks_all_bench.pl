# The hook script of the memory rounds of the load benchmark
# (bench/load_bench.py --rounds N --perl-hooks bench/hooks_all_bench.pl):
# all seventeen hooks defined, each doing light work, so that every hook
# caller and every export runs in every session.
my %by_level;
my %commands;

sub on_start { Log(4, "hooks_all_bench loaded"); }
sub on_exit { Log(4, "hooks_all_bench: " . join(",", map { "$_=$by_level{$_}" } sort keys %by_level)); }
sub on_call { return 1; }
sub on_error { return 1; }

sub on_handshake {
    my @peers = @he;
    return undef;
}

sub after_handshake {
    my $n = scalar @queue;
    return undef;
}

sub after_session {
    Log(4, "session with @he: $files_rcvd/$files_sent files, rc=$rc");
}

sub before_recv { return 0; }
sub after_recv { return 0; }
sub before_send { return 0; }
sub after_sent { return 0; }

sub on_log {
    $by_level{$lvl}++;
    return 0;
}

sub on_send { $commands{$type}++; return 1; }
sub on_recv { my $len = length $s; return 1; }
sub setup_rlimit { return 1; }
sub need_reload { return 0; }
sub config_loaded { return 1; }
