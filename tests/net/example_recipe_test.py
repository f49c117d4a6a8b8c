"""The README's configuration and its "calling a second node" recipe work as written.

The minimal configuration the README shows must pass the configuration
check once its paths point into a temporary folder. The shipped example
(`example/`) is copied, its two ports moved to free ones, the folders made
as scripts/run-example.sh makes them, both daemons started from the
example folder, and the shipped packet copied into the outbound under the
name the README gives: it must reach the peer's inbound unchanged and
leave the outbound.

Usage: python3 example_recipe_test.py <path-to-mavex>
"""

import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, NodeTree, check, free_port, run_cases, wait_for, wait_listening  # noqa: E402

MAVEX = sys.argv[1]
SOURCE = os.environ.get("MAVEX_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EXAMPLE = os.path.join(SOURCE, "example")


def readme_minimal_configuration():
    """The indented block of the README that starts with the domain line."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"\n((?:    domain .*\n)(?:    \S.*\n)+)", text)
    check(match, "README shows no minimal configuration")
    return "".join(line[4:] + "\n" for line in match.group(1).splitlines())


class ExampleTree(NodeTree):
    """The example folder copied below root, run as one of its two nodes."""

    def __init__(self, root, cfg_name, log):
        self.dir = os.path.join(root, "example")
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


def the_second_node_recipe_delivers_the_shipped_packet(root):
    shutil.copytree(EXAMPLE, os.path.join(root, "example"))
    ours, peers = free_port(), free_port()
    for name in ("mavex.cfg", "peer.cfg"):
        path = os.path.join(root, "example", name)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("24554", str(ours)).replace("24555", str(peers)))
    ex = os.path.join(root, "example")
    for tree in ("spool", "spool-peer"):
        for d in ("inbound", "inbound-nonsecure", "temp-inbound", "outbound", "log"):
            os.makedirs(os.path.join(ex, tree, d), exist_ok=True)
    node = ExampleTree(root, "mavex.cfg", "spool/log/mavex.log")
    peer = ExampleTree(root, "peer.cfg", "spool-peer/log/mavex.log")
    with open(os.path.join(ex, "hello.pkt"), "rb") as f:
        packet = f.read()
    check(len(packet) > 60, "the shipped packet is no larger than an empty one")
    # The example's paths are relative: both daemons run from its folder.
    here = os.getcwd()
    os.chdir(ex)
    try:
        run_both(node, peer, ours, peers, ex, packet)
    finally:
        os.chdir(here)


def run_both(node, peer, ours, peers, ex, packet):
    with Daemon(MAVEX, node), Daemon(MAVEX, peer):
        wait_listening(ours)
        wait_listening(peers)
        shutil.copy(os.path.join(ex, "hello.pkt"), os.path.join(ex, "spool", "outbound", "139c0001.out"))
        inbound = os.path.join(ex, "spool-peer", "inbound")

        def arrived():
            return any(n.endswith(".pkt") and open(os.path.join(inbound, n), "rb").read() == packet
                       for n in os.listdir(inbound))

        wait_for(arrived, 40, "the packet in the peer's inbound; log: " + node.log_text()[-1500:])
        wait_for(lambda: not os.path.exists(os.path.join(ex, "spool", "outbound", "139c0001.out")), 10,
                 "the packet to leave the outbound")


def main():
    run_cases((the_readme_minimal_configuration_passes_the_check,
               the_second_node_recipe_delivers_the_shipped_packet))


if __name__ == "__main__":
    main()
