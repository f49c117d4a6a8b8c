"""A daemon with -C notices a changed configuration within rescan-delay
even while callers arrive more often than that: the answering side looks
for a reload on a clock of its own, not after a quiet spell.

Usage: python3 daemon_busy_reload_test.py <path-to-mavex>
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import M_ADR, Daemon, Node, Peer, check, run_cases, wait_for, wait_for_log, wait_listening  # noqa: E402

MAVEX = sys.argv[1]
RESCAN = 2          # seconds, the configured rescan-delay
CALL_EVERY = 0.25   # seconds between callers, well under RESCAN


class Callers:
    """A thread that connects and hangs up every CALL_EVERY seconds until stopped."""

    def __init__(self, port):
        self.port = port
        self.made = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stopped.is_set():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                self.made += 1
            except OSError:
                pass    # the listener is reopened by a reload
            self.stopped.wait(CALL_EVERY)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join(5)


def a_changed_configuration_is_reloaded_while_callers_keep_coming(root, args):
    node = Node(root, 1, name="n" + "".join(a.strip("-") for a in args))
    config = "rescan-delay %ds\nloglevel 4\n" % RESCAN
    node.write_config(config, sysname="Old System")
    with Daemon(MAVEX, node, args):
        wait_listening(node.port)
        with Callers(node.port) as callers:
            time.sleep(RESCAN + 1)     # callers through more than one rescan-delay
            check("Reloading configuration..." not in node.log_text(), "%s: reloaded unchanged" % args)
            node.write_config(config, sysname="New System")
            changed = time.monotonic()
            made = callers.made
            wait_for(lambda: "Reloading configuration..." in node.log_text(), 2 * RESCAN + 1,
                     "%s: a reload while callers arrive; log tail: %s" % (args, node.log_text()[-1500:]))
            taken = time.monotonic() - changed
            check(callers.made - made >= taken / CALL_EVERY / 2,
                  "%s: the callers did not keep coming (%d in %.1f s)" % (args, callers.made - made, taken))
        wait_for_log(node, "servmgr listen on", count=2)
        fresh = Peer.connect(node.port)
        fresh.until(M_ADR)
        check(fresh.system_name() == "New System", "%s: greeted as %r after the reload" % (args, fresh.system_name()))
        fresh.close()


def main():
    run_cases([(a_changed_configuration_is_reloaded_while_callers_keep_coming, ["-s", "-C"]),
               (a_changed_configuration_is_reloaded_while_callers_keep_coming, ["-C"])])


if __name__ == "__main__":
    main()
