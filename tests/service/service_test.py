"""The service commands (-t, -S) against a service store in a temporary folder.

Real mavex processes: the command process installs, starts, stops, restarts,
reports and uninstalls; the started service runs the stored command line in
the stored folder, answers a binkp session on loopback, calls a node that
has mail, and stops through its control socket with the status history and
the log lines of an orderly end. A service that refuses a stop is reported
as a failure; a command line that cannot be stored word for word is refused
at install. An empty -S is refused; a store path and a name too long for a
socket path or a folder name still give a service that runs, and a display
name with "/" or "\\" is kept as given. A killed service (or one left a
zombie) reads as terminated unexpectedly, a stopped one that does not answer
is neither called stopped nor has its record deleted, every command on it
says it does not answer and fails, and both console streams of a -T
service append. Every -t command that fails exits with status 1. Without
HOME there is no store; a store, a record or a file in a record another
user could change is refused, and no store file is written through a link;
a control socket left open to others by an earlier build is made private
and used, unless it is another user's or a link.

Usage: python3 service_test.py <path-to-mavex>
"""

import ctypes
import os
import pwd
import signal
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "net"))
from daemon_support import (M_OK, Node, Peer, address, check, run_cases, wait_for,  # noqa: E402
                            wait_for_log, wait_listening)

MAVEX = os.path.abspath(sys.argv[1])
EXE = os.path.realpath(MAVEX)
DISPLAY = "Mavex Test"
KEY_DIR = "mavex_test"  # the key name made of the display name, in lower case


def store(root):
    return os.path.join(root, "services")


def record(root, key_dir=KEY_DIR):
    return os.path.join(store(root), key_dir)


def env_for(root, **more):
    env = dict(os.environ)
    env.pop("MAVEX_LOG", None)
    env.pop("MAVEX_UI_DIR", None)
    env["MAVEX_SERVICE_DIR"] = store(root)
    env.update(more)
    return env


def mavex(root, *args, cwd=None, timeout=30, env=None):
    """Runs one command process; (status, console text)."""
    r = subprocess.run([MAVEX, *args], cwd=cwd or root, env=env or env_for(root), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    return r.returncode, (r.stdout + r.stderr).decode("latin-1")


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def history(root, key_dir=KEY_DIR):
    path = os.path.join(record(root, key_dir), "history")
    return [line.split()[0] for line in read(path).splitlines()] if os.path.exists(path) else []


def service_pid(root, key_dir=KEY_DIR):
    try:
        return int(read(os.path.join(record(root, key_dir), "pid")))
    except (OSError, ValueError):
        return 0


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def kill_left_services(root):
    """A service left running by a failed case ends with it."""
    if not os.path.isdir(store(root)):
        return
    for name in os.listdir(store(root)):
        pid = service_pid(root, name)
        if pid and alive(pid):
            os.kill(pid, signal.SIGKILL)


def node(root, extra=""):
    return Node(root, 1, extra="loglevel 12\n" + extra)


def install(root, n, *args):
    rc, out = mavex(root, "-S", DISPLAY, "-t", "install", *args, n.cfg, cwd=n.dir)
    check(rc == 0, "install: status %d: %s" % (rc, out))
    check("Service '%s' started successfully." % DISPLAY in out, "install output: %r" % out)
    return out


def guarded(case):
    def run(root):
        try:
            case(root)
        finally:
            kill_left_services(root)
    run.__name__ = case.__name__
    return run


# ---- cases ---------------------------------------------------------------------------------------

def status_of_a_service_not_installed_names_the_default_key(root):
    rc, out = mavex(root, "-t", "status")
    check(rc == 0, "status %d" % rc)
    check("Service 'mavex-service' is not installed." in out, "output %r" % out)
    # No such service to stop or start: a failure (a misspelt -S shows);
    # one that is not there is uninstalled already.
    rc, out = mavex(root, "-t", "stop")
    check(rc == 1 and 'Service "mavex-service" is not installed...' in out, "stop: %d %r" % (rc, out))
    rc, out = mavex(root, "-t", "uninstall")
    check(rc == 0 and "Service 'mavex-service' already uninstalled..." in out, "uninstall: %d %r" % (rc, out))
    rc, out = mavex(root, "-t", "start")
    check(rc == 1 and "Service \"mavex-service\" is not installed, can't start service." in out,
          "start: %d %r" % (rc, out))
    rc, out = mavex(root, "-t", "restart")
    check(rc == 1 and 'Service "mavex-service" is not installed...' in out
          and "can't start service" not in out, "restart: %d %r" % (rc, out))


def install_stores_folder_and_words_then_starts_a_service_that_answers_and_calls(root):
    callee = socket.socket(socket.AF_INET, socket.SOCK_STREAM)  # node 2 waits for the call
    callee.bind(("127.0.0.1", 0))
    callee.listen(4)
    callee.settimeout(20)
    try:
        n = node(root, "node %s 127.0.0.1:%d pw\n" % (address(2), callee.getsockname()[1]))
        n.put_netmail(2)
        install(root, n, "-c", "-s")
        rec = record(root)
        check(read(os.path.join(rec, "Parameters", "args"), "rb") ==
              b"\0".join([EXE.encode(), b"-c", b"-s", n.cfg.encode()]) + b"\0\0", "args block differs")
        check(read(os.path.join(rec, "Parameters", "path"), "rb") == n.dir.encode() + b"\0", "path differs")
        check(read(os.path.join(rec, "Parameters", "args.type")) == "REG_BINARY\n", "args type")
        check(read(os.path.join(rec, "Parameters", "path.type")) == "REG_SZ\n", "path type")
        config = read(os.path.join(rec, "config"))
        for line in ("key=Mavex_Test", "display=Mavex Test", 'binary="%s"' % EXE, "type=0x10",
                     "description=MaveX: Fidonet TCP/IP mailer uses binkp protocol"):
            check(line in config.splitlines(), "config lacks %r: %r" % (line, config))
        wait_for_log(n, "BEGIN service 'Mavex Test', mavex-zq/1.1a-117")
        check(history(root)[:2] == ["START_PENDING", "START_PENDING"] and "RUNNING" in history(root),
              "history %r" % history(root))

        wait_listening(n.port)
        peer = Peer.connect(n.port)
        peer.greet(address(3))
        check(peer.until(M_OK) == "non-secure", "the service did not let the caller in")
        peer.close()
        called, _ = callee.accept()  # the service calls the node it has mail for
        called.close()

        rc, out = mavex(root, "-S", DISPLAY, "-t", "status")
        check(rc == 0 and "Service 'Mavex Test' is installed and is running." in out, "status: %r" % out)
        rc, out = mavex(root, "-S", DISPLAY, "-t", "install", n.cfg)
        check(rc == 0 and "Service 'Mavex Test' already installed..." in out, "second install: %r" % out)
        pid = service_pid(root)

        rc, out = mavex(root, "-S", DISPLAY, "-t", "stop")
        check(rc == 0 and "Service 'Mavex Test' stopped successfully." in out, "stop: %d %r" % (rc, out))
        wait_for(lambda: not alive(pid), 10, "the service process to end")
        log = n.log_text()
        for text in ("Interrupted by service stop", "serviceexitproc()", "atServiceExitBegins()",
                     "exitfunc() repeated call, return from exitfunc()", "atServiceExitEnds()",
                     "ReportStatusToSCMgr(3, 0, 0)", "ReportStatusToSCMgr(1, 0, 0)"):
            check(text in log, "log lacks %r" % text)
        check(log.index("serviceexitproc()") < log.index("exitfunc() repeated call"), "exit order")
        check(log.index("exitfunc() repeated call") < log.index("atServiceExitEnds()"), "exit order")
        check(history(root)[-1] == "STOPPED", "history %r" % history(root))
        check(n.flags() == [] and not os.path.exists(n.pid_file), "clean-up unfinished")
        rc, out = mavex(root, "-S", DISPLAY, "-t", "status")
        check("Service 'Mavex Test' is installed but is stopped." in out, "status: %r" % out)
    finally:
        callee.close()


def stop_restart_and_uninstall_report_each_step(root):
    n = node(root)
    install(root, n, "-s")
    rc, out = mavex(root, "-S", DISPLAY, "-t", "restart")
    check(rc == 0 and "Service 'Mavex Test' stopped successfully." in out
          and "Service 'Mavex Test' started successfully." in out, "restart: %r" % out)
    # A generous bound: the old instance may still be ending on a loaded machine.
    wait_for_log(n, "BEGIN service 'Mavex Test'", timeout=60, count=2)
    rc, out = mavex(root, "-S", DISPLAY, "-t", "stop")
    check("stopped successfully" in out, "stop: %r" % out)
    rc, out = mavex(root, "-S", DISPLAY, "-t", "stop")
    check(rc == 0 and 'Service "Mavex Test" is not running...' in out, "second stop: %r" % out)
    rc, out = mavex(root, "-S", DISPLAY, "-t", "restart")
    check(rc == 0 and "Service 'Mavex Test' started successfully." in out, "restart of stopped: %r" % out)
    rc, out = mavex(root, "-S", DISPLAY, "-t", "start")
    check(rc == 0 and 'Service "Mavex Test" already started.' in out, "start of running: %r" % out)
    pid = service_pid(root)
    rc, out = mavex(root, "-S", DISPLAY, "-t", "uninstall")
    check(rc == 0 and "Service 'Mavex Test' stopped successfully." in out
          and "Service 'Mavex Test' uninstalled successfully." in out, "uninstall: %r" % out)
    wait_for(lambda: not alive(pid), 10, "the service process to end")
    check(not os.path.exists(record(root)), "record left: %r" % os.listdir(store(root)))
    rc, out = mavex(root, "-S", "MAVEX TEST", "-t", "uninstall")
    check(rc == 0 and "Service 'MAVEX TEST' already uninstalled..." in out, "second uninstall: %r" % out)


def a_stop_the_service_refuses_is_reported_as_a_failure(root):
    n = node(root)
    install(root, n, "-s")
    rc, out = mavex(root, "-S", DISPLAY, "-t", "stop")
    check("stopped successfully" in out, "stop: %r" % out)
    # A stand-in service that is running but does not accept the stop now.
    rec = record(root)
    if os.path.exists(os.path.join(rec, "control")):
        os.unlink(os.path.join(rec, "control"))
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(os.path.join(rec, "control"))
    os.chmod(os.path.join(rec, "control"), 0o600)
    sock.listen(4)
    with open(os.path.join(rec, "status"), "w") as f:
        f.write("16 4 0 0 0 0 0\n")
    with open(os.path.join(rec, "pid"), "w") as f:
        f.write("%d\n" % os.getpid())

    def answer():
        for _ in range(4):
            try:
                c, _ = sock.accept()
            except OSError:
                return
            line = c.recv(64)
            c.sendall(b"1061 16 4 0 0 0 0 0\n" if line.strip() == b"1" else b"0 16 4 0 0 0 0 0\n")
            c.close()
    t = threading.Thread(target=answer, daemon=True)
    t.start()
    try:
        rc, out = mavex(root, "-S", DISPLAY, "-t", "stop")
    finally:
        sock.close()
        os.unlink(os.path.join(rec, "pid"))
    check("stopped successfully" not in out, "a refused stop was reported as done: %r" % out)
    check(rc == 1 and "Unable to stop service 'Mavex Test'" in out, "no failure: %d %r" % (rc, out))


def a_command_line_that_cannot_be_stored_word_for_word_is_refused_at_install(root):
    n = node(root)
    rc, out = mavex(root, "-S", DISPLAY, "-t", "install", "-a", "", n.cfg, cwd=n.dir)
    check(rc == 1, "status %d: %r" % (rc, out))
    check("an empty word cannot be stored" in out and "Windows NT service error" in out, "output %r" % out)
    check(not os.path.exists(record(root)), "a record was created")


def options_beside_a_left_out_service_command_keep_their_own_words(root):
    n = node(root)
    rc, out = mavex(root, "-S", DISPLAY, "-ct", "install", "-s", n.cfg, cwd=n.dir)
    check(rc == 0 and "started successfully" in out, "install: %d %r" % (rc, out))
    check(read(os.path.join(record(root), "Parameters", "args"), "rb") ==
          b"\0".join([EXE.encode(), b"-c", b"-s", n.cfg.encode()]) + b"\0\0", "args block differs")
    rc, out = mavex(root, "-S", DISPLAY, "-t", "uninstall")
    check("uninstalled successfully" in out, "uninstall: %r" % out)


def names_that_would_leave_the_store_are_refused(root):
    for name in ("..", "a..b"):
        rc, out = mavex(root, "-S", name, "-t", "status")
        check(rc == 1 and "Can't operate witn Windows NT services: The service name is not valid" in out,
              "%r: %d %r" % (name, rc, out))
    # "/" and "\" are turned into "-" and "=" in the key name; the record stays in the store.
    rc, out = mavex(root, "-S", "a/b\\c", "-t", "status")
    check(rc == 0 and "Service 'a/b\\c' is not installed." in out, "%r" % out)
    check(sorted(os.listdir(root)) in ([], ["services"]), "something was created: %r" % os.listdir(root))


def a_service_without_its_stored_values_ends_after_a_message_box(root):
    n = node(root)
    install(root, n, "-s")
    mavex(root, "-S", DISPLAY, "-t", "stop")
    with open(os.path.join(record(root), "Parameters", "path.type"), "w") as f:
        f.write("REG_DWORD\n")
    rc, out = mavex(root, "-S", DISPLAY, "-t", "start", timeout=60)
    check(rc == 1 and "Unable to start service 'Mavex Test'." in out, "start: %d %r" % (rc, out))
    check("Service 'Mavex Test' ended during its start; see %s/messages" % store(root) in out,
          "no pointer to the messages: %r" % out)
    messages = read(os.path.join(store(root), "messages"))
    check("mavex-zq: Incompatible type of registry value 'path'" in messages, "messages %r" % messages)
    check("mavex-zq: Can't read value of \"path\" from registry key "
          "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Mavex_Test\\Parameters" in messages, "messages %r" % messages)
    check(history(root)[-1] == "STOPPED", "history %r" % history(root))


def a_start_without_words_outside_the_store_prints_the_usage(root):
    r = subprocess.run([MAVEX], env=env_for(root), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
    check(r.returncode == 1 and b"usage: mavex" in r.stdout, "%d %r" % (r.returncode, r.stdout[:200]))
    r = subprocess.run([MAVEX], env=env_for(root, MAVEX_SERVICE_KEY="nobody"), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=20)
    check(r.returncode == 255 and b"tell_start_ntservice(): The service is not installed" in r.stdout,
          "%d %r" % (r.returncode, r.stdout[:200]))
    # A started service has no console: the reason reaches the messages file.
    messages = read(os.path.join(store(root), "messages"))
    check("mavex-zq: tell_start_ntservice(): The service is not installed\n" in messages, "messages %r" % messages)


def an_empty_service_name_is_refused_and_the_default_service_is_left_alone(root):
    n = node(root)
    rc, out = mavex(root, "-t", "install", "-s", n.cfg, cwd=n.dir)
    check(rc == 0 and "Service 'mavex-service' started successfully." in out, "install: %r" % out)
    pid = service_pid(root, "mavex-service")
    for args in (["-S", "", "-t", "uninstall"], ["-S", "", "-S", "other", "-t", "uninstall"]):
        rc, out = mavex(root, *args)
        check(rc == 1 and "'-S': the service name cannot be empty" in out, "%r: %d %r" % (args, rc, out))
        check("uninstalled" not in out and "stopped" not in out, "%r acted: %r" % (args, out))
    check(alive(pid) and os.path.exists(record(root, "mavex-service")), "the default service was touched")
    rc, out = mavex(root, "-t", "uninstall")
    check("Service 'mavex-service' uninstalled successfully." in out, "uninstall: %r" % out)


def a_long_store_path_and_a_long_name_give_a_service_that_runs(root):
    # Both longer than a unix socket path can be; the name's folder would be
    # longer than a file name can be.
    deep = os.path.join(root, "s" * 100, "t" * 100, "services")
    env = env_for(root, MAVEX_SERVICE_DIR=deep)
    name = "Long %s Name" % ("%" * 120)
    n = node(root)
    rc, out = mavex(root, "-S", name, "-t", "install", "-s", n.cfg, cwd=n.dir, env=env)
    try:
        check(rc == 0 and "Service '%s' started successfully." % name in out, "install: %d %r" % (rc, out))
        wait_for_log(n, "BEGIN service '%s'" % name)
        wait_listening(n.port)
        rc, out = mavex(root, "-S", name, "-t", "status", env=env)
        check("Service '%s' is installed and is running." % name in out, "status: %r" % out)
        rc, out = mavex(root, "-S", name, "-t", "uninstall", env=env)
        check("Service '%s' stopped successfully." % name in out
              and "Service '%s' uninstalled successfully." % name in out, "uninstall: %r" % out)
        check(os.listdir(deep) in ([], ["messages"]), "left in the store: %r" % os.listdir(deep))
    finally:
        for rec in os.listdir(deep) if os.path.isdir(deep) else []:
            try:
                pid = int(read(os.path.join(deep, rec, "pid")))
                os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass


def a_display_name_with_slashes_is_kept_as_given(root):
    name = "Mail/Node\\1"
    n = node(root)
    rc, out = mavex(root, "-S", name, "-t", "install", "-s", n.cfg, cwd=n.dir)
    check(rc == 0 and "Service '%s' started successfully." % name in out, "install: %d %r" % (rc, out))
    config = read(os.path.join(record(root, "mail-node%3D1"), "config")).splitlines()
    check("key=Mail-Node=1" in config and "display=Mail/Node\\\\1" in config, "config %r" % config)
    wait_for_log(n, "BEGIN service '%s'" % name)
    rc, out = mavex(root, "-S", name, "-t", "status")
    check("Service '%s' is installed and is running." % name in out, "status: %r" % out)
    rc, out = mavex(root, "-S", name, "-t", "uninstall")
    check("Service '%s' uninstalled successfully." % name in out, "uninstall: %r" % out)


def child_subreaper(on):
    """Orphans of this process's descendants come to it (and stay zombies)."""
    libc = ctypes.CDLL(None, use_errno=True)
    check(libc.prctl(36, 1 if on else 0, 0, 0, 0) == 0, "prctl: %d" % ctypes.get_errno())


def zombie(pid):
    try:
        stat = read("/proc/%d/stat" % pid)
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] == "Z"


def a_service_killed_or_left_a_zombie_is_told_apart_from_a_stopped_one(root):
    n = node(root)
    install(root, n, "-s")
    for left_a_zombie in (False, True):
        if left_a_zombie:
            child_subreaper(True)
            rc, out = mavex(root, "-S", DISPLAY, "-t", "start")
            check("started successfully" in out, "start: %r" % out)
        pid = service_pid(root)
        try:
            os.kill(pid, signal.SIGKILL)
            if left_a_zombie:
                wait_for(lambda: zombie(pid), 10, "the service to be a zombie")
            else:
                wait_for(lambda: not alive(pid), 10, "the service to end")
            rc, out = mavex(root, "-S", DISPLAY, "-t", "status")
            check(rc == 0 and "Service 'Mavex Test' is installed but is stopped (it terminated unexpectedly)."
                  in out, "status: %r" % out)
        finally:
            if left_a_zombie:
                os.waitpid(pid, 0)
                child_subreaper(False)
        lines = read(os.path.join(record(root), "history")).splitlines()
        check(lines[-1].startswith("STOPPED state=1 accepted=0 exit=1067 "), "history %r" % lines[-3:])
        check(read(os.path.join(record(root), "status")).split()[1:4] == ["1", "0", "1067"], "status file")
    rc, out = mavex(root, "-S", DISPLAY, "-t", "start")
    check("started successfully" in out, "start after the kill: %r" % out)
    rc, out = mavex(root, "-S", DISPLAY, "-t", "stop")
    rc, out = mavex(root, "-S", DISPLAY, "-t", "status")
    check(out.rstrip().endswith("Service 'Mavex Test' is installed but is stopped."), "status after a stop: %r" % out)


def a_service_that_does_not_answer_is_reported_so_by_every_command_and_keeps_its_record(root):
    n = node(root)
    install(root, n, "-s")
    pid = service_pid(root)
    os.kill(pid, signal.SIGSTOP)
    late = "The service did not answer the control in time"
    try:
        # Each command waits its 10 seconds for the answer, then fails.
        rc, out = mavex(root, "-S", DISPLAY, "-t", "status", timeout=60)
        check(rc == 1 and "Service 'Mavex Test' is installed and is running but does not answer." in out,
              "status: %d %r" % (rc, out))
        rc, out = mavex(root, "-S", DISPLAY, "-t", "stop", timeout=60)
        check(rc == 1 and "Unable to stop service 'Mavex Test': " + late in out, "stop: %d %r" % (rc, out))
        check("not running" not in out and "stopped successfully" not in out, "stop: %r" % out)
        rc, out = mavex(root, "-S", DISPLAY, "-t", "start", timeout=60)
        check(rc == 1 and "Unable to start service 'Mavex Test': " + late in out
              and "already started" not in out, "start: %d %r" % (rc, out))
        rc, out = mavex(root, "-S", DISPLAY, "-t", "uninstall", timeout=60)
        check(rc == 1 and "Service 'Mavex Test' is still running: marked for deletion" in out
              and "uninstalled successfully" not in out, "uninstall: %d %r" % (rc, out))
        check(alive(pid) and os.path.exists(os.path.join(record(root), "config")), "the record was deleted")
    finally:
        os.kill(pid, signal.SIGCONT)
    # Once it stops, the record goes.
    rc, out = mavex(root, "-S", DISPLAY, "-t", "stop")
    check(rc == 0 and "Service 'Mavex Test' stopped successfully." in out, "stop: %d %r" % (rc, out))
    wait_for(lambda: not os.path.exists(record(root)), 10, "the record to go")
    rc, out = mavex(root, "-S", DISPLAY, "-t", "status")
    check(rc == 0 and "Service 'Mavex Test' is not installed." in out, "status: %d %r" % (rc, out))


def the_console_of_a_service_keeps_what_both_its_streams_wrote(root):
    ui = os.path.join(root, "ui")
    os.makedirs(ui)
    hooks = os.path.join(root, "hooks.pl")
    with open(hooks, "w") as f:
        f.write('sub on_handshake { $| = 1; print STDOUT "from the hook $_\\n" for 1..3; return undef; }\n')
    n = node(root, "conlog 10\nperl-hooks %s\n" % hooks)
    env = env_for(root, MAVEX_UI_DIR=ui)
    rc, out = mavex(root, "-S", DISPLAY, "-T", "-t", "install", "-s", n.cfg, cwd=n.dir, env=env)
    check(rc == 0 and "started successfully" in out, "install: %r" % out)
    wait_for(lambda: read(os.path.join(ui, "title")) == DISPLAY + "\n", 10, "the service's console")
    wait_listening(n.port)
    peer = Peer.connect(n.port)
    peer.greet(address(3))
    check(peer.until(M_OK) == "non-secure", "the service did not let the caller in")
    peer.close()
    console = os.path.join(ui, "console")
    wait_for(lambda: "from the hook 3\n" in read(console), 10, "the hook's lines on the console")
    mavex(root, "-S", DISPLAY, "-t", "stop", env=env)
    lines = read(console, "rb").decode("latin-1").split("\n")[:-1]
    hook_lines = [line for line in lines if line.startswith("from the hook")]
    check(hook_lines == ["from the hook %d" % i for i in (1, 2, 3)], "hook lines %r" % hook_lines)
    log_lines = [line for line in lines if not line.startswith("from the hook")]
    check(len(log_lines) > 3, "no log lines on the console: %r" % lines)
    for line in log_lines:
        check(line.startswith(" " * 30 + "\r"), "a console line was written over: %r" % line)


def a_store_another_user_could_change_is_refused_and_there_is_none_without_home(root):
    r = subprocess.run([MAVEX, "-S", "Evil Svc", "-t", "start"], cwd=root, env={"PATH": "/usr/bin:/bin"},
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
    check(r.returncode == 1 and b"HOME is not set (set HOME, or MAVEX_SERVICE_DIR" in r.stdout,
          "without HOME: %d %r" % (r.returncode, r.stdout))
    # A record planted by another user: its program must never run.
    n = node(root)
    install(root, n, "-s")
    mavex(root, "-S", DISPLAY, "-t", "stop")
    planted = os.path.join(root, "planted")
    with open(planted, "w") as f:
        f.write("#!/bin/sh\ntouch %s\n" % os.path.join(root, "ran"))
    os.chmod(planted, 0o755)
    config = read(os.path.join(record(root), "config")).replace('binary="%s"' % EXE, 'binary="%s"' % planted)
    with open(os.path.join(record(root), "config"), "w") as f:
        f.write(config)
    nobody = pwd.getpwnam("nobody").pw_uid
    args = os.path.join("Parameters", "args")
    for what, owner, mode in (("record", nobody, 0o700), ("record", os.geteuid(), 0o777),
                              ("store", nobody, 0o700), ("store", os.geteuid(), 0o733),
                              ("config", nobody, 0o600), ("config", os.geteuid(), 0o666),
                              (args, nobody, 0o600), (args, os.geteuid(), 0o666)):
        path = store(root) if what == "store" else record(root) if what == "record" \
            else os.path.join(record(root), what)
        before = os.stat(path).st_mode & 0o777
        os.chown(path, owner, -1)
        os.chmod(path, mode)
        try:
            rc, out = mavex(root, "-S", DISPLAY, "-t", "start")
        finally:
            os.chown(path, os.geteuid(), -1)
            os.chmod(path, before)
        check(rc == 1 and "is not owned by this user or can be written by others; refused" in out
              and path in out, "%s %o %d: %d %r" % (what, mode, owner, rc, out))
        check(not os.path.exists(os.path.join(root, "ran")), "the planted program ran")
    # Files of the store are not written through links.
    with open(os.path.join(record(root), "config"), "w") as f:
        f.write(config.replace('binary="%s"' % planted, 'binary="%s"' % EXE))
    victim = os.path.join(root, "victim")
    with open(victim, "w") as f:
        f.write("precious\n")
    os.unlink(os.path.join(record(root), "history"))
    os.symlink(victim, os.path.join(record(root), "history"))
    os.unlink(os.path.join(record(root), "status"))
    os.symlink(victim, os.path.join(record(root), "status"))
    rc, out = mavex(root, "-S", DISPLAY, "-t", "start")
    check(read(victim) == "precious\n", "written through a link: %r (%r)" % (read(victim), out))


def a_control_socket_an_earlier_build_left_open_is_made_private_and_used(root):
    # An earlier build bound the socket under the user's umask: 002 left it
    # 0775. The caller's own socket is made private, said so, and used.
    n = node(root)
    install(root, n, "-s")
    control = os.path.join(record(root), "control")
    shown = os.path.join(os.path.realpath(record(root)), "control")
    said = "The service store file %s could be written by others; made private" % shown
    refused = "The service store file %s is not owned by this user or can be written by others; refused" % shown
    for mode in (0o775, 0o777):
        if mode != 0o775:
            rc, out = mavex(root, "-S", DISPLAY, "-t", "start")
            check(rc == 0 and "started successfully" in out, "start: %d %r" % (rc, out))
        pid = service_pid(root)
        for command, done in (("status", "Service 'Mavex Test' is installed and is running."),
                              ("stop", "Service 'Mavex Test' stopped successfully.")):
            os.chmod(control, mode)
            rc, out = mavex(root, "-S", DISPLAY, "-t", command)
            check(rc == 0 and done in out and said in out and "refused" not in out,
                  "%s, socket %o: %d %r" % (command, mode, rc, out))
            check(os.lstat(control).st_mode & 0o7777 == 0o600, "%s: mode %o" % (command, os.lstat(control).st_mode))
        wait_for(lambda: not alive(pid), 10, "the service process to end")
        check(history(root)[-1] == "STOPPED", "history %r" % history(root))

    # Another user's socket, or a link in its place, is refused as it is.
    rc, out = mavex(root, "-S", DISPLAY, "-t", "start")
    check(rc == 0 and "started successfully" in out, "start: %d %r" % (rc, out))
    pid = service_pid(root)
    aside = os.path.join(root, "aside")
    nobody = pwd.getpwnam("nobody").pw_uid
    for what in ("another user's", "a link"):
        if what == "a link":
            os.rename(control, aside)
            os.chmod(aside, 0o777)
            os.symlink(aside, control)
        else:
            os.chown(control, nobody, -1)
            os.chmod(control, 0o777)
        try:
            for command in ("status", "stop"):
                rc, out = mavex(root, "-S", DISPLAY, "-t", command)
                check(rc == 1 and refused in out and "made private" not in out,
                      "%s, %s: %d %r" % (what, command, rc, out))
            socket_left = aside if what == "a link" else control
            check(os.lstat(socket_left).st_mode & 0o7777 == 0o777 and alive(pid),
                  "%s: mode %o" % (what, os.lstat(socket_left).st_mode))
        finally:
            if what == "a link":
                os.unlink(control)
                os.rename(aside, control)
            os.chown(control, os.geteuid(), -1)
            os.chmod(control, 0o600)
    rc, out = mavex(root, "-S", DISPLAY, "-t", "stop")
    check(rc == 0 and "stopped successfully" in out and "made private" not in out, "stop: %d %r" % (rc, out))
    wait_for(lambda: not alive(pid), 10, "the service process to end")


CASES = [
    status_of_a_service_not_installed_names_the_default_key,
    install_stores_folder_and_words_then_starts_a_service_that_answers_and_calls,
    stop_restart_and_uninstall_report_each_step,
    a_stop_the_service_refuses_is_reported_as_a_failure,
    a_command_line_that_cannot_be_stored_word_for_word_is_refused_at_install,
    options_beside_a_left_out_service_command_keep_their_own_words,
    names_that_would_leave_the_store_are_refused,
    a_service_without_its_stored_values_ends_after_a_message_box,
    a_start_without_words_outside_the_store_prints_the_usage,
    an_empty_service_name_is_refused_and_the_default_service_is_left_alone,
    a_long_store_path_and_a_long_name_give_a_service_that_runs,
    a_display_name_with_slashes_is_kept_as_given,
    a_service_killed_or_left_a_zombie_is_told_apart_from_a_stopped_one,
    a_service_that_does_not_answer_is_reported_so_by_every_command_and_keeps_its_record,
    the_console_of_a_service_keeps_what_both_its_streams_wrote,
    a_store_another_user_could_change_is_refused_and_there_is_none_without_home,
    a_control_socket_an_earlier_build_left_open_is_made_private_and_used,
]

if __name__ == "__main__":
    run_cases([guarded(c) for c in CASES])
