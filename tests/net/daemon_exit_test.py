"""The daemon's end on SIGINT, SIGTERM and SIGHUP, and its reload under -C.

Real mavex processes on loopback ports. A daemon with an answered session
and a call in progress ends within two seconds of the signal, through the
exit handler, leaving no busy flag and no pid file; a call stuck on a pipe
command that never answers draws the exit handler's time-out warning and
the flags are still removed. Under -C a changed configuration moves the
listening socket while a session runs, and that session finishes on the
old configuration.

Usage: python3 daemon_exit_test.py <path-to-mavex>
"""

import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (M_ADR, M_EOB, M_OK, M_PWD, Daemon, Node, Peer, address, bso_name,  # noqa: E402
                            check, free_port, run_cases, wait_for, wait_for_log, wait_listening)

MAVEX = sys.argv[1]


def flags_gone_and_pid_file_removed(node):
    check(node.flags() == [], "flags left: %r" % node.flags())
    check(not os.path.exists(node.pid_file), "pid file left")


def signal_ends_the_daemon_within_two_seconds_with_sessions_connected(root, sig):
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)  # a node that answers and says nothing
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    try:
        # The default rescan-delay: an end that waited for the server
        # manager's next rescan would take a minute.
        a = Node(root, 1, extra="node 2:5020/2@fidonet 127.0.0.1:%d pw\nrescan-delay 60s\n"
                 % silent.getsockname()[1])
        a.put_netmail(2)
        with Daemon(MAVEX, a) as d:
            wait_listening(a.port)
            callee, _ = silent.accept()  # the call is connected
            peer = Peer.connect(a.port)
            peer.greet(address(3))  # an answered session that then waits
            wait_for_log(a, "addr: 2:5020/3@fidonet")
            wait_for(lambda: a.flags() == [bso_name(2, "csy"), bso_name(3, "bsy")], 5,
                     "both flags; have %r" % a.flags())
            start = time.monotonic()
            d.signal(sig)
            rc = d.wait(5)
            taken = time.monotonic() - start
            peer.close()
            callee.close()
    finally:
        silent.close()
    check(rc == 0, "status %d" % rc)
    check(taken <= 2.0, "took %.2f s" % taken)
    log = a.log_text()
    for line in ("exitfunc()", "exitfunc(): all threads finished", "downing servmgr...",
                 "downing clientmgr...", "bsy_remove_all: done"):
        check(line in log, "missing %r" % line)
    check("threads exit timeout" not in log, "threads did not end in time")
    flags_gone_and_pid_file_removed(a)


def sigint_ends_the_daemon_within_two_seconds_with_sessions_connected(root):
    signal_ends_the_daemon_within_two_seconds_with_sessions_connected(root, signal.SIGINT)


def sigterm_ends_the_daemon_within_two_seconds_with_sessions_connected(root):
    signal_ends_the_daemon_within_two_seconds_with_sessions_connected(root, signal.SIGTERM)


def sighup_ends_the_daemon_within_two_seconds_with_sessions_connected(root):
    signal_ends_the_daemon_within_two_seconds_with_sessions_connected(root, signal.SIGHUP)


def a_call_stuck_on_its_pipe_command_draws_the_timeout_warning_and_flags_are_removed(root):
    a = Node(root, 1, extra='node 2:5020/2@fidonet pipehost pw -pipe "sleep 60"\ntimeout 2m\n')
    a.put_netmail(2)
    with Daemon(MAVEX, a) as d:
        wait_listening(a.port)
        wait_for_log(a, "External command 'sleep 60' started")
        wait_for_log(a, "outgoing session with pipehost")
        # Stuck only once the greeting is out: a session still greeting
        # sees the exit and ends at once.
        wait_for_log(a, "data sent")
        check(a.flags() == [bso_name(2, "csy")], "call flag missing: %r" % a.flags())
        start = time.monotonic()
        d.signal(signal.SIGTERM)
        rc = d.wait(15)
        taken = time.monotonic() - start
    check(rc == 0, "status %d" % rc)
    check(4.0 <= taken <= 8.0, "took %.2f s" % taken)
    check("exitfunc(): warning, threads exit timeout (4 sec), n_servers 0, n_clients 1 pidcmgr 0 pidsmgr 0!"
          in a.log_text(), "no time-out warning")
    flags_gone_and_pid_file_removed(a)


def reload_moves_the_listener_while_a_running_session_finishes_on_the_old_configuration(root):
    a = Node(root, 1)
    a.write_config(sysname="Old System")
    old_port = a.port
    with Daemon(MAVEX, a, ["-s", "-C"]) as d:
        wait_listening(old_port)
        running = Peer.connect(old_port)
        running.greet(address(7), password=None)  # stops before it is let in
        running.until(M_ADR)
        check(running.system_name() == "Old System", "greeting of %r" % running.system_name())

        time.sleep(1.1)  # a modification time the reload check can tell apart
        new_port = free_port()
        a.write_config(sysname="New System", port=new_port)
        wait_for_log(a, "servmgr listen on 127.0.0.1:%d" % new_port, timeout=10)
        check("Reloading configuration..." in a.log_text(), "no reload line")
        check("previous config is no longer in use" not in a.log_text(), "old record unloaded under a session")

        fresh = Peer.connect(new_port)
        fresh.greet(address(8))
        fresh.until(M_OK)
        check(fresh.system_name() == "New System", "new session greeted as %r" % fresh.system_name())
        fresh.until(M_EOB)
        fresh.send(M_EOB)
        fresh.close()
        try:
            socket.create_connection(("127.0.0.1", old_port), timeout=2).close()
            raise AssertionError("the old port still answers")
        except ConnectionRefusedError:
            pass

        running.send(M_PWD, "-")  # the old session goes on and ends well
        running.until(M_OK)
        running.until(M_EOB)
        running.send(M_EOB)
        running.close()
        wait_for_log(a, "done (from 2:5020/7@fidonet, OK")
        wait_for_log(a, "previous config is no longer in use, unloading")
        d.signal(signal.SIGTERM)
        check(d.wait(5) == 0, "exit status")
    log = a.log_text()
    check(log.index("done (from 2:5020/7@fidonet, OK") < log.index("previous config is no longer in use"),
          "old record unloaded before its session ended")
    check("done (from 2:5020/8@fidonet, OK" in log, "the session on the new port failed")
    flags_gone_and_pid_file_removed(a)


def main():
    run_cases((sigint_ends_the_daemon_within_two_seconds_with_sessions_connected,
               sigterm_ends_the_daemon_within_two_seconds_with_sessions_connected,
               sighup_ends_the_daemon_within_two_seconds_with_sessions_connected,
               a_call_stuck_on_its_pipe_command_draws_the_timeout_warning_and_flags_are_removed,
               reload_moves_the_listener_while_a_running_session_finishes_on_the_old_configuration))

if __name__ == "__main__":
    main()
