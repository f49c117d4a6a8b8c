"""The README's configuration and its "calling a second node" recipe work as written.

The minimal configuration the README shows must pass the configuration
check once its paths point into a temporary folder. The files the example
ships (never the spools a user's runs left beside them) are copied, their
two ports moved to free ones, the folders made as scripts/run-example.sh
makes them, both daemons started from the example folder, and the shipped
packet copied into the outbound under the name the README gives: it must
reach the peer's inbound unchanged and leave the outbound, within waits
measured in the example's own `rescan-delay`. The same holds after both
daemons were killed in session with each other: the busy flags they left
give way once older than the example's `kill-old-bsy`.

Usage: python3 example_recipe_test.py <path-to-mavex>
"""

import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import (Daemon, Failure, NodeTree, check, free_port, run_cases, wait_for,  # noqa: E402
                            wait_listening)

MAVEX = sys.argv[1]
SOURCE = os.environ.get("MAVEX_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXAMPLE = os.path.join(SOURCE, "example")
# What the recipe uses of the example folder as the repository ships it;
# spool/ and spool-peer/ are a user's runs, never copied.
SHIPPED = ("mavex.cfg", "peer.cfg", "hello.pkt")


def readme_minimal_configuration():
    """The indented block of the README that starts with the domain line."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"\n((?:    domain .*\n)(?:    \S.*\n)+)", text)
    check(match, "README shows no minimal configuration")
    return "".join(line[4:] + "\n" for line in match.group(1).splitlines())


class ExampleTree(NodeTree):
    """The copied example folder, run as one of its two nodes."""

    def __init__(self, ex, cfg_name, log):
        self.dir = ex
        self.cfg = cfg_name
        self.log = os.path.join(self.dir, log)


def the_readme_minimal_configuration_passes_the_check(root):
    text = readme_minimal_configuration()
    for folder in ("/var/spool/ftn", "/var/log/mavex", "/run/mavex"):
        text = text.replace(folder, os.path.join(root, folder.strip("/").replace("/", "-")))
    for d in ("outbound", "inbound", "inbound-nonsecure", "temp-inbound"):
        os.makedirs(os.path.join(root, "var-spool-ftn", d), exist_ok=True)
    for d in ("var-log-mavex", "run-mavex"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    cfg = os.path.join(root, "minimal.cfg")
    with open(cfg, "w") as f:
        f.write(text)
    done = subprocess.run([MAVEX, "-d", cfg], capture_output=True, timeout=30, cwd=root)
    out = (done.stdout + done.stderr).decode("latin-1")
    check(done.returncode == 0, "the minimal configuration is refused (%d): %s" % (done.returncode, out[-800:]))


def interval(cfg_path, keyword):
    """The seconds of an interval keyword in a configuration (None when unset)."""
    with open(cfg_path) as f:
        words = [line.split() for line in f]
    values = [w[1] for w in words if len(w) == 2 and w[0] == keyword]
    if not values:
        return None
    check(re.fullmatch(r"(\d+[wdhms])*\d*", values[-1], re.I), "%s %s is no interval" % (keyword, values[-1]))
    units = {"w": 604800, "d": 86400, "h": 3600, "m": 60, "s": 1, "": 1}
    return sum(int(n) * units[u.lower()] for n, u in re.findall(r"(\d+)([wdhms]?)", values[-1], re.I))


def example_copy(root):
    """The shipped example below root with free ports and fresh spools; (folder, our port, peer's port)."""
    ex = os.path.join(root, "example")
    os.makedirs(ex)
    for name in SHIPPED:
        shutil.copy(os.path.join(EXAMPLE, name), ex)
    ours, peers = free_port(), free_port()
    for name in ("mavex.cfg", "peer.cfg"):
        path = os.path.join(ex, name)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("24554", str(ours)).replace("24555", str(peers)))
    for tree in ("spool", "spool-peer"):
        for d in ("inbound", "inbound-nonsecure", "temp-inbound", "outbound", "log"):
            os.makedirs(os.path.join(ex, tree, d))
    return ex, ours, peers


def the_second_node_recipe_delivers_the_shipped_packet(root):
    run_recipe(*example_copy(root))


def flags_of_killed_daemons_give_way_once_older_than_kill_old_bsy(root):
    ex, ours, peers = example_copy(root)
    # A pid that no longer runs, as a daemon killed with SIGKILL leaves it.
    gone = subprocess.Popen(["true"])
    gone.wait()
    left = {"mavex.cfg": ("spool/outbound/139c0001.bsy", "spool/outbound/139c0001.csy"),
            "peer.cfg": ("spool-peer/outbound/139c270f.bsy",)}
    for cfg, flags in left.items():
        age = interval(os.path.join(ex, cfg), "kill-old-bsy")
        check(age, "%s sets no kill-old-bsy: after a crash its links stay shut out" % cfg)
        # Last refreshed longer ago than that.
        then = time.time() - age - 120
        for flag in flags:
            path = os.path.join(ex, flag)
            with open(path, "w") as f:
                f.write("%d\n" % gone.pid)
            os.utime(path, (then, then))
    node, peer = run_recipe(ex, ours, peers)
    for tree, text in ((node, "found old .bsy file for 2:5020/1@fidonet"),
                       (node, "found old .csy file for 2:5020/1@fidonet"),
                       (peer, "found old .bsy file for 2:5020/9999@fidonet")):
        check(text in tree.log_text(), "%r not in the log %s" % (text, tree.log))


def run_recipe(ex, ours, peers):
    """Both daemons run from the example folder (its paths are relative); returns their trees."""
    node = ExampleTree(ex, "mavex.cfg", "spool/log/mavex.log")
    peer = ExampleTree(ex, "peer.cfg", "spool-peer/log/mavex.log")
    with open(os.path.join(ex, "hello.pkt"), "rb") as f:
        packet = f.read()
    check(len(packet) > 60, "the shipped packet is no larger than an empty one")
    # The node finds the packet at its next rescan; the session on loopback
    # takes seconds, more under the sanitizers.
    rescan = interval(os.path.join(ex, "mavex.cfg"), "rescan-delay") or 60
    here = os.getcwd()
    os.chdir(ex)
    try:
        run_both(node, peer, ours, peers, ex, packet, rescan + 30)
    finally:
        os.chdir(here)
    return node, peer


def run_both(node, peer, ours, peers, ex, packet, bound):
    inbound = os.path.join(ex, "spool-peer", "inbound")
    outbound = os.path.join(ex, "spool", "outbound", "139c0001.out")
    check(not os.listdir(inbound), "the peer's inbound holds %r before the packet is sent" % os.listdir(inbound))
    with Daemon(MAVEX, node), Daemon(MAVEX, peer):
        wait_listening(ours)
        wait_listening(peers)
        shutil.copy(os.path.join(ex, "hello.pkt"), outbound)

        def arrived():
            return any(n.endswith(".pkt") and open(os.path.join(inbound, n), "rb").read() == packet
                       for n in os.listdir(inbound))

        try:
            wait_for(arrived, bound, "the packet in the peer's inbound")
            # The node deletes it once the peer confirmed it, right after it arrived.
            wait_for(lambda: not os.path.exists(outbound), bound, "the packet to leave the outbound")
        except Failure as e:
            raise Failure("%s; node's log: %s; peer's log: %s"
                          % (e, node.log_text()[-1500:], peer.log_text()[-1000:])) from None


def main():
    run_cases((the_readme_minimal_configuration_passes_the_check,
               the_second_node_recipe_delivers_the_shipped_packet,
               flags_of_killed_daemons_give_way_once_older_than_kill_old_bsy))


if __name__ == "__main__":
    main()
