"""The console icon and the notification-area icon, seen through the virtual
console of MAVEX_UI_DIR.

Real mavex daemons on loopback ports. With -T a minimised console is hidden
behind an icon within about half a second, a double or right click on the
icon brings it back (and removes the icon), and this repeats; Shift with
an arrow key changes the screen buffer by 10 where the console accepts the
size. "mavex.ico" in the working folder becomes the tray icon. Without -T
the console shows the program's icon while it runs and its own afterwards.
Without MAVEX_UI_DIR there is no console, and -T costs nothing.

Usage: python3 tray_test.py <path-to-mavex>
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "net"))
from daemon_support import Node, Peer, address, check, run_cases, wait_for, wait_for_log, wait_listening  # noqa: E402
import e2e  # noqa: E402

MAVEX = os.path.abspath(sys.argv[1])


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


class Console:
    def __init__(self, root):
        self.dir = os.path.join(root, "ui")
        os.makedirs(self.dir)

    def state(self, name):
        return read(os.path.join(self.dir, name))

    def send(self, event):
        with open(os.path.join(self.dir, "events"), "a") as f:
            f.write(event + "\n")

    def wait(self, name, value, timeout=5):
        wait_for(lambda: self.state(name) == value, timeout,
                 "%s to be %r (is %r)" % (name, value, self.state(name)))


def start(root, n, args, ui=None):
    env = dict(os.environ)
    env.pop("MAVEX_UI_DIR", None)
    env.pop("MAVEX_SERVICE_KEY", None)
    if ui is not None:
        env["MAVEX_UI_DIR"] = ui.dir
    out = open(os.path.join(n.dir, "stderr.txt"), "wb")
    proc = subprocess.Popen([MAVEX, *args, n.cfg], cwd=n.dir, env=env, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, start_new_session=True)
    return proc, out


def end(proc, out):
    e2e.stop_process(proc)
    out.close()
    return proc.returncode


def minimising_hides_the_console_behind_an_icon_and_a_click_brings_it_back(root):
    ui = Console(root)
    n = Node(root, 1)
    proc, out = start(root, n, ["-T", "-s"], ui)
    try:
        wait_listening(n.port)
        ui.wait("window", "shown\n")
        ui.wait("icons", "small=resource:2\nbig=resource:2\n")
        check(ui.state("tray") is None, "an icon before minimising")
        for click in ("dblclick", "rclick"):
            ui.send("minimize")
            ui.wait("window", "hidden\n", timeout=2)
            tray = ui.state("tray")
            check(tray is not None and tray.startswith("id=1111\ncallback=1111\nicon=resource:1\ntip=mavex-zq"),
                  "tray %r" % tray)
            ui.send(click)
            ui.wait("window", "shown\n", timeout=2)
            wait_for(lambda: ui.state("tray") is None, 2, "the icon to go")
    finally:
        rc = end(proc, out)
    check(rc == 0, "status %d" % rc)
    check(ui.state("tray") is None and ui.state("window") == "shown\n", "not restored at exit")


def shift_and_arrows_change_the_screen_buffer_where_the_console_accepts_it(root):
    ui = Console(root)
    n = Node(root, 1)
    proc, out = start(root, n, ["-T", "-s"], ui)
    try:
        wait_listening(n.port)
        ui.wait("buffer", "80 25\n")
        steps = [("key shift right", "90 25\n"), ("key right", "90 25\n"), ("key shift down", "90 35\n"),
                 ("key shift up", "90 25\n"), ("key shift up", "90 25\n"), ("key shift left", "80 25\n"),
                 ("key shift left", "80 25\n"), ("key other", "80 25\n")]
        for event, size in steps:
            ui.send(event)
            ui.wait("buffer", size, timeout=2)
    finally:
        end(proc, out)


def an_icon_file_in_the_working_folder_becomes_the_tray_icon(root):
    ui = Console(root)
    n = Node(root, 1)
    with open(os.path.join(n.dir, "mavex.ico"), "wb") as f:
        f.write(b"\0\0\1\0\1\0" + b"\0" * 16)
    proc, out = start(root, n, ["-T", "-s"], ui)
    try:
        wait_listening(n.port)
        ui.send("minimize")
        ui.wait("window", "hidden\n", timeout=2)
        check("\nicon=mavex.ico\n" in ui.state("tray"), "tray %r" % ui.state("tray"))
        check(ui.state("icons") == "small=resource:2\nbig=resource:2\n", "window icons %r" % ui.state("icons"))
    finally:
        end(proc, out)


def without_the_tray_flag_the_console_shows_the_program_icon_while_it_runs(root):
    ui = Console(root)
    n = Node(root, 1)
    proc, out = start(root, n, ["-s"], ui)
    try:
        wait_listening(n.port)
        ui.wait("icons", "small=resource:2\nbig=resource:2\n")
        ui.send("minimize")
        time.sleep(1)  # twice the time a tray thread takes to act
        check(ui.state("tray") is None and ui.state("window") == "shown\n", "the console was hidden without -T")
    finally:
        rc = end(proc, out)
    check(rc == 0, "status %d" % rc)
    check(ui.state("icons") == "small=console\nbig=console\n", "icons after exit %r" % ui.state("icons"))


def without_a_console_the_tray_flag_changes_nothing(root):
    n = Node(root, 1)
    proc, out = start(root, n, ["-T", "-s"])
    try:
        wait_listening(n.port)
        peer = Peer.connect(n.port)
        peer.greet(address(3))
        wait_for_log(n, "addr: 2:5020/3@fidonet")
        peer.close()
    finally:
        rc = end(proc, out)
    check(rc == 0, "status %d" % rc)
    check("not built yet" not in read(os.path.join(n.dir, "stderr.txt")), "a step is missing")


def an_interactive_service_gets_a_console_titled_with_its_name(root):
    ui = Console(root)
    n = Node(root, 1)
    env = dict(os.environ)
    env["MAVEX_SERVICE_DIR"] = os.path.join(root, "services")
    env["MAVEX_UI_DIR"] = ui.dir
    env.pop("MAVEX_LOG", None)

    def command(*args):
        return subprocess.run([MAVEX, "-S", "Tray Test", *args], cwd=n.dir, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    r = command("-T", "-t", "install", "-s", n.cfg)
    try:
        check(r.returncode == 0 and b"started successfully" in r.stdout, "install: %r" % r.stdout)
        check("type=0x110" in read(os.path.join(root, "services", "tray_test", "config")), "not interactive")
        ui.wait("title", "Tray Test\n")
        ui.send("minimize")
        ui.wait("window", "hidden\n", timeout=2)
        check("tip=mavex-zq: Tray Test\n" in ui.state("tray"), "tray %r" % ui.state("tray"))
    finally:
        r = command("-t", "uninstall")
    check(b"uninstalled successfully" in r.stdout, "uninstall: %r" % r.stdout)


if __name__ == "__main__":
    run_cases([
        minimising_hides_the_console_behind_an_icon_and_a_click_brings_it_back,
        shift_and_arrows_change_the_screen_buffer_where_the_console_accepts_it,
        an_icon_file_in_the_working_folder_becomes_the_tray_icon,
        without_the_tray_flag_the_console_shows_the_program_icon_while_it_runs,
        without_a_console_the_tray_flag_changes_nothing,
        an_interactive_service_gets_a_console_titled_with_its_name,
    ])
