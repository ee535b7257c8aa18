"""End-to-end cases of orvikd: the real binary under a temporary data root, talked to with curl and
python3-websockets. Usage: e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed.

The binary is $ORVIKD; the working directory is the checkout (the daemon reads ./assets). Ports are the
daemon's fixed ones: run each case in a network namespace of its own, or one at a time."""
import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback

ORVIKD = os.environ["ORVIKD"]
HELP = ("\n\nUSAGE: orvikd [OPTIONS]\n\nOPTIONS:\n"
        "    -h,  --help         Prints this help and exits\n"
        "    -i,  --ini <file>   Merges a configuration file (YAML, version: 2) over\n"
        "                        the arm's and the box's at start-up\n"
        "    -s,  --simu         Runs the simulated arm only (without it, the real arm\n"
        "                        is built too, over EtherCAT)\n"
        "    -v,  --version      Prints the version and exits\n")
USAGE = "USAGE: orvikd [-h|--help] [-v|--version] [-s|--simu] [-i|--ini <file>]"
USAGE_STATUS = 64  # a refused command line (EX_USAGE); 2 is a SIGINT's exit
VERSION = "3.1.38+25031216"
GRACE = 8.0  # seconds between a signal or a panic and the end of the process
NEVER = 60.0  # seconds without an awaited event that mean it never comes, also on a heavily loaded machine
FINAL_LIMIT = 1.0  # seconds the exit's final steps may take after the grace period (will_exit::kFinalFlushLimit)
# Seconds a heavily loaded machine may add to an end the daemon promises (the grace period and the final steps'
# limit): the signal's delivery, the threads' turns, and our own wait for the end.
LOAD_MARGIN = 20.0
# The daemon is built with ThreadSanitizer (daemon/e2e.cmake).
TSAN = os.environ.get("ORVIK_E2E_TSAN") == "1"


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def needs_root():
    # The robot threads ask for realtime priorities, which only root may; without root the daemon exits 255.
    if os.geteuid() != 0:
        print("skipped: the daemon must run as root")
        sys.exit(77)


def run_quick(args, root, timeout=60, stderr=False):
    """(status, standard output) of orvikd run with `args`; with stderr=True, (status, output, error output)."""
    env = dict(os.environ, ORVIK_ROOT=root)
    p = subprocess.run([ORVIKD, *args], env=env, capture_output=True, text=True, timeout=timeout)
    return (p.returncode, p.stdout, p.stderr) if stderr else (p.returncode, p.stdout)


def no_realtime_wrap():
    """A command prefix under which SCHED_FIFO is refused even to root, as in many containers; None when this
    machine does not let us drop the capability."""
    wrap = ["prlimit", "--rtprio=0", "setpriv", "--bounding-set=-sys_nice"]
    try:
        ok = subprocess.run([*wrap, "true"], capture_output=True).returncode == 0
    except FileNotFoundError:
        ok = False
    return wrap if ok else None


NO_REALTIME = None


# Every daemon a case started: a failed case prints the end of each one's output.
STARTED = []


class Daemon:
    """One orvikd process; its standard output is collected line by line."""

    def __init__(self, root, args=("-s",), realtime=True, env=None, prefix=()):
        """`prefix`: a command that runs the daemon (its arguments followed by the daemon's command line)."""
        self.started = time.monotonic()
        STARTED.append(self)
        env = dict(os.environ, **(env or {}), ORVIK_ROOT=root)
        wrap = [] if realtime else (NO_REALTIME or [])
        self.proc = subprocess.Popen([*prefix, *wrap, ORVIKD, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.lines = []
        self.eof = False
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.eof = True
            self.cond.notify_all()

    def output(self):
        with self.cond:
            return "\n".join(self.lines)

    def wait_line(self, text, timeout=NEVER):
        end = time.monotonic() + timeout
        with self.cond:
            while not any(text in l for l in self.lines):
                left = end - time.monotonic()
                if left <= 0 or self.eof:
                    raise Failed(f"no line with {text!r}; output:\n" + "\n".join(self.lines))
                self.cond.wait(min(left, 0.2))

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failed(f"still running after {timeout} s; output:\n{self.output()}")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def eventually(pred, timeout=NEVER):
    """True as soon as `pred()` holds, polled every 50 ms; else what it gives at the end of `timeout` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


def says_exiting():
    """True once the web server (port 3000, which answers GET /exiting to the end) says the daemon exits."""
    import urllib.request
    try:
        with urllib.request.urlopen("http://127.0.0.1:3000/exiting", timeout=NEVER) as r:
            return json.loads(r.read()).get("exiting") is True
    except (OSError, ValueError):
        return False


def tcp_sockets(port, state):
    """The sockets of this network namespace whose local end is `port`, in TCP state `state` (the hexadecimal code
    of /proc/net/tcp: "01" established, "08" CLOSE_WAIT: the peer closed and this end did not)."""
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == state:
                n += 1
    return n


def post(port, body, timeout=5):
    """POSTs `body` (text or bytes) with curl; (HTTP status, body text) or None when the connection failed."""
    data = body.encode() if isinstance(body, str) else body
    p = subprocess.run(["curl", "-s", "--max-time", str(timeout), "-o", "-", "-w", "\n%{http_code}",
                        "-H", "Content-Type: application/json", "--data-binary", "@-", f"http://127.0.0.1:{port}/"],
                       input=data, capture_output=True)
    if p.returncode != 0:
        return None
    text, _, code = p.stdout.decode(errors="replace").rpartition("\n")
    return int(code), text


def call(port, method, params=None, id_=1):
    req = {"jsonrpc": "2.0", "id": id_, "method": method}
    if params is not None:
        req["params"] = params
    r = post(port, json.dumps(req), timeout=NEVER)
    check(r is not None and r[0] == 200, f"{method}: {r}")
    return json.loads(r[1])


def wait_served(d, port=3020, timeout=60):
    """Polls the HTTP port until a request is answered; the seconds since the daemon was started."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        check(d.proc.poll() is None, f"daemon ended with {d.proc.returncode}:\n{d.output()}")
        r = post(port, '{"jsonrpc":"2.0","id":0,"method":"no_such_method"}', timeout=2)
        if r is not None and r[0] == 200:
            return time.monotonic() - d.started
        time.sleep(0.05)
    raise Failed(f"port {port} not served in {timeout} s:\n{d.output()}")


def wait_answers(d, port, timeout=60):
    """Polls `port` until an HTTP request gets any answer."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        check(d.proc.poll() is None, f"daemon ended with {d.proc.returncode}:\n{d.output()}")
        if post(port, "{}", timeout=2) is not None:
            return
        time.sleep(0.05)
    raise Failed(f"port {port} not served in {timeout} s:\n{d.output()}")


def closed(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) != 0


def wait_listens(d, port, timeout=60):
    """Polls until `port` takes a connection: for the ports whose server logs no line once it listens (Modbus)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        check(d.proc.poll() is None, f"daemon ended with {d.proc.returncode}:\n{d.output()}")
        if not closed(port):
            return
        time.sleep(0.05)
    raise Failed(f"port {port} not listening in {timeout} s:\n{d.output()}")


async def ws_call(port, request):
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        await ws.send(json.dumps(request))
        return json.loads(await asyncio.wait_for(ws.recv(), 5))


# ---- cases ---------------------------------------------------------------------------------------------------

def case_help(root):
    for arg in ("-h", "--help"):
        code, out = run_quick([arg, "-s", "--bogus"], root)
        check(code == 0, f"{arg}: status {code}")
        check(out == HELP + "\n", f"{arg}: {out!r}")


def case_version(root):
    code, out = run_quick(["-v"], root)
    check((code, out) == (0, VERSION + "\n"), f"-v: {code} {out!r}")


def case_bad_option(root):
    """A refused command line says why on standard error, with the usage, and ends with the usage status at once,
    having written nothing (it used to end with 0, as if the daemon had done what it was asked)."""
    cases = [(["--bogus"], "Unknown flag '-bogus' is provided"),
             (["-x"], "Unknown flag 'x' is provided"),
             (["--version", "-x"], "Unknown flag 'x' is provided"),  # the command line is read whole first
             (["--ini=a.yml"], "Unknown flag '-ini=a.yml' is provided"),
             (["-i"], "Flag 'ini' is provided without value"),
             (["-s", "-i"], "Flag 'ini' is provided without value"),
             (["run"], "Too many arguments are provided"),
             (["-"], "Too many arguments are provided")]
    for args, text in cases:
        code, out, err = run_quick(args, root, stderr=True)
        check((code, out, err) == (USAGE_STATUS, "", f"{text}\n{USAGE}\n"),
              f"{args}: status {code}, output {out!r}, error output {err!r}")
    check(not os.path.exists(os.path.join(root, "data")), "data directories made before the command line was read")
    # An argument that is not text: the panic path, after the grace period.
    t = time.monotonic()
    code, out = run_quick([b"-i", b"\xff.yml"], root)
    check(code == 255 and "argument 2 is not valid UTF-8 text" in out, f"non-UTF-8 argument: {code} {out!r}")
    check(time.monotonic() - t >= GRACE - 0.5, "the panic did not wait for the grace period")


def case_disabled(root):
    ini = os.path.join(root, "disable.yml")
    with open(ini, "w") as f:
        f.write("version: 2\nrobot:\n  disable: true\n")
    # A disabled configuration ends as the start-up reads it, without the grace period of an exit: measured
    # against the longer of two starts of the same binary around it (a sanitized start on a loaded machine alone
    # can take seconds), it must not take the grace period longer.
    def version_run():
        t = time.monotonic()
        run_quick(["--version"], root)
        return time.monotonic() - t
    before = version_run()
    t = time.monotonic()
    code, _ = run_quick(["-s", "-i", ini], root)
    check(code == 0, f"status {code}")
    took = time.monotonic() - t
    start = max(before, version_run())
    check(took < start + GRACE, f"a disabled configuration took long to end ({took:.1f} s, a start {start:.1f} s)")
    check(os.path.isdir(os.path.join(root, "data/data/rc")) and os.path.isdir(os.path.join(root, "data/override/rc")),
          "data directories missing")
    check(not os.path.exists(os.path.join(root, "data/user")), "a store was opened")


def case_ini_unreadable(root):
    """A -i file that does not exist: the daemon starts and serves as without it, and says in one Warn line, before
    its configuration line, which file contributed nothing and why (config_test has every reason)."""
    missing = os.path.join(root, "missing.yml")
    line = f'WARN velmar - the configuration file "{missing}" given by -i contributes nothing: No such file or directory'
    d = Daemon(root, ["-s", "-i", missing])
    try:
        wait_served(d, 3020)
        out = d.output()
        check(out.count(line) == 1 and out.index(line) < out.index("cfg Cfg"), f"no single warning {line!r}:\n{out}")
    finally:
        d.kill()


def current_value(help_text, flag):
    """The value a sanitizer's flag list ("\t<flag>\n\t\t- <description> (Current Value: <value>)") gives `flag`."""
    at = help_text.find("\t" + flag + "\n")
    key = "(Current Value: "
    v = help_text.find(key, at) if at >= 0 else -1
    return help_text[v + len(key):help_text.find(")\n", v)] if v >= 0 else None


def case_sanitizer_defaults(root):
    """The sanitizers' options compiled into the daemon are in effect in a daemon started as the cases start it
    (with the environment CTest gives them)."""
    sanitizers = [s for s in os.environ.get("ORVIK_E2E_SANITIZERS", "").split(",") if s]
    if not sanitizers:
        print("skipped: the daemon is not sanitised")
        sys.exit(77)
    if "undefined" in sanitizers:
        # A report of the undefined-behaviour sanitizer comes with its stack: the preloaded probe overflows once as
        # the process starts (the sanitizer reads its options at its first report), and the daemon goes on.
        env = dict(os.environ, ORVIK_ROOT=root, LD_PRELOAD=os.environ["ORVIK_E2E_UBSAN_PROBE"])
        env.pop("UBSAN_OPTIONS", None)
        p = subprocess.run([ORVIKD, "-v"], env=env, capture_output=True, text=True, timeout=60)
        text = p.stdout + p.stderr
        check("runtime error: signed integer overflow" in text, f"the probe's report is missing:\n{text}")
        report = text[text.index("runtime error: signed integer overflow"):]
        check("\n    #0 0x" in report, f"the report has no stack (print_stacktrace):\n{text}")
        check(p.returncode == 0 and VERSION in p.stdout, f"the daemon did not go on: {p.returncode}\n{text}")
    if "thread" in sanitizers:
        # With "help=1" the thread sanitizer lists its flags and their values when the process starts.
        env = dict(os.environ, ORVIK_ROOT=root, TSAN_OPTIONS="help=1")
        p = subprocess.run([ORVIKD, "-v"], env=env, capture_output=True, text=True, timeout=60)
        text = p.stdout + p.stderr
        for flag, ok in (("halt_on_error", lambda v: v == "false"), ("second_deadlock_stack", lambda v: v == "true"),
                         ("suppressions", lambda v: (v or "").endswith("/cmake/tsan.supp"))):
            check(ok(current_value(text, flag)), f"TSAN_OPTIONS: {flag} is {current_value(text, flag)}:\n{text}")


def case_served(root):
    needs_root()
    global NO_REALTIME
    NO_REALTIME = no_realtime_wrap()
    d = Daemon(root, ["-s"], realtime=False)
    try:
        took = wait_served(d, 3020)
        print(f"start-up to the first served request: {took:.2f} s")
        r = call(3020, "no_such_method")
        check(r.get("error", {}).get("code") == -32601 and r.get("id") == 1, f"unknown method: {r}")
        w = asyncio.run(ws_call(3030, {"jsonrpc": "2.0", "id": 7, "method": "no_such_method"}))
        check(w.get("error", {}).get("code") == -32601 and w.get("id") == 7, f"WebSocket: {w}")
        for port in (3031, 3021):
            check(closed(port), f"port {port} is open in simulation-only mode")
        # The logger thread prints what was logged before the first request was served a moment later.
        for line in ("INFO velmar - box: Qv7, arm: X6p1", "INFO velmar - finish init simu velmar", "INFO velmar - finish init velmar",
                     "INFO jsonrpc_server - JSON-RPC Server: 0.0.0.0:3030",
                     "INFO jsonrpc_server - JSON-RPC Server: 0.0.0.0:3020"):
            d.wait_line(line)
        out = d.output()
        check(out.index("finish init velmar") < out.index("JSON-RPC Server: 0.0.0.0:3030"), "served before the gate")
        check("real velmar" not in out, "a real robot was built")
        # One app execution daemon: the simulated side's, with its main client's thread.
        names = []
        for t in os.listdir(f"/proc/{d.proc.pid}/task"):
            try:
                names.append(open(f"/proc/{d.proc.pid}/task/{t}/comm").read().strip())
            except OSError:
                pass
        check(names.count("app-main") == 1, f"app-main threads: {names.count('app-main')}")
        # The JSON-RPC status feeds follow the robot on the runtime's workers.
        feeds = [n for n in names if n.startswith(("sys_state", "kin_data"))]
        check(not feeds, f"status feed threads: {feeds}")
        if NO_REALTIME:
            check("WARN rt_thread - failed to set_thread_priority: Operation not permitted" in out,
                  "realtime priorities were granted; the case meant to run without")
    finally:
        d.kill()


def case_trigger(root):
    """The simulated robot's button triggers: set on one port of the side, listed on the other."""
    needs_root()
    global NO_REALTIME
    NO_REALTIME = no_realtime_wrap()
    d = Daemon(root, ["-s"], realtime=False)
    try:
        wait_served(d, 3020)
        defaults = call(3020, "get_triggers")["result"]["triggers"]
        check(len(defaults) == 4, f"default triggers: {defaults}")
        cond = {"button": {"device": "ROBOT_BTN", "pin": 1}, "status": {"state": "CLICK", "time": 2}}
        r = asyncio.run(ws_call(3030, {"jsonrpc": "2.0", "id": 2, "method": "set_trigger",
                                       "params": {"args": {"condition": cond, "function": "SHORT_TASK3"}}}))
        check(r.get("result") == {}, f"set_trigger: {r}")
        listed = call(3020, "get_triggers")["result"]["triggers"]
        check(len(listed) == 5 and any(t.get("function") == "SHORT_TASK3" for t in listed), f"after set: {listed}")
        bad = call(3020, "set_trigger", {"args": {"condition": cond, "function": "SHORT_TASK10"}})
        check(bad.get("error", {}).get("code") == -32602, f"unknown function: {bad}")
        check(call(3020, "set_trigger", {"args": {"condition": cond, "function": "NONE"}}).get("result") == {}, "remove")
        check(call(3030, "get_triggers")["result"]["triggers"] == defaults, "not back to the defaults")
    finally:
        d.kill()


def case_sigint(root):
    needs_root()
    # Simulation-only mode chosen by the simulation switch alone.
    os.makedirs(os.path.join(root, "data/override/rc"), exist_ok=True)
    with open(os.path.join(root, "data/override/rc/simu.json"), "w") as f:
        f.write('{"simu": true, "pose": [0.1, 0.2, 0.3, 0, 0, 0]}')
    d = Daemon(root, [])
    try:
        wait_served(d, 3020)
        t = time.monotonic()
        d.proc.send_signal(signal.SIGINT)
        check(eventually(says_exiting), "the daemon never said it was exiting")
        # The servers keep serving through the grace period.
        check(call(3020, "no_such_method").get("error") is not None, "no answer during the grace period")
        code = d.wait_exit(GRACE + NEVER)
        took = time.monotonic() - t
        check(code == 2, f"status {code} after SIGINT:\n{d.output()}")
        # The daemon's promise: the end at the grace period, its final steps within their limit.
        check(GRACE - 0.5 <= took <= GRACE + FINAL_LIMIT + LOAD_MARGIN, f"ended {took:.1f} s after SIGINT")
        check("finish init real velmar" not in d.output(), "the switch did not select simulation-only mode")
    finally:
        d.kill()


def case_second_instance(root):
    needs_root()
    ini = os.path.join(root, "simu.yml")
    with open(ini, "w") as f:
        f.write("version: 2\nrobot:\n  simu: true\n")
    first = Daemon(root, ["-i", ini])  # simulation-only mode chosen by the configuration
    second = None
    try:
        wait_served(first, 3020)
        # On a data root of its own: one the first holds it would not start on (case second_daemon).
        other = os.path.join(root, "other")
        os.makedirs(other)
        second = Daemon(other, ["-s"])
        second.wait_line("failed to start JSON-RPC on 0.0.0.0:3030", 60)
        check("Address already in use" in second.output(), f"no bind error:\n{second.output()}")
        code = second.wait_exit(GRACE + NEVER)
        check(code == 255, f"second instance: status {code}")
        check(first.proc.poll() is None, "the first instance ended")
        check(call(3020, "no_such_method").get("error") is not None, "the first instance stopped serving")
    finally:
        first.kill()
        if second:
            second.kill()


def case_second_daemon(root):
    """A second daemon started on the data root of one that runs does not start: it says which process holds the
    root and ends at once with status 1, having written nothing there; the first keeps serving and storing, and
    once it has ended the next daemon takes the root and reads what it stored."""
    needs_root()
    first = Daemon(root, ["-s"])
    second = None
    lock = os.path.join(root, "data/orvikd.lock")
    try:
        wait_served(first, 3020)
        check(call(3020, "set_item", {"args": {"key": "k", "value": "first"}}).get("result") == {}, "set_item")
        wait_file(store_path(root, "/data/user/db", "data_k"), '"first"')

        second = refused_beside(first, root, "")
        with open(lock) as f:
            check(f.read() == f"{first.proc.pid}\n", "the lock file does not name the first daemon")
        check(first.proc.poll() is None, "the first daemon ended")
        check(call(3020, "set_item", {"args": {"key": "k", "value": "after"}}).get("result") == {},
              "set_item after the second daemon")
        check(call(3020, "get_item", {"args": {"key": "k"}}).get("result", {}).get("value") == "after",
              "get_item after the second daemon")
        wait_file(store_path(root, "/data/user/db", "data_k"), '"after"')
    finally:
        first.kill()
        if second:
            second.kill()
    # The first was killed: its lock went with it, and its lock file, naming it still, stops nobody.
    d = Daemon(root, ["-s"])
    try:
        wait_served(d, 3020)
        check(call(3020, "get_item", {"args": {"key": "k"}}).get("result", {}).get("value") == "after",
              "the item stored by the first daemon")
        with open(lock) as f:
            check(f.read() == f"{d.proc.pid}\n", "the lock file does not name the daemon that holds the root")
    finally:
        d.kill()


def refused_by(second, root, holder):
    """Checks that the daemon `second` ended at once with status 1, naming `holder` as the data root's holder, and
    went on with nothing."""
    code = second.wait_exit(NEVER)
    text = (f"ERROR velmar - the data root {root} is held by process {holder}: another daemon runs on it, so this "
            "one does not start")
    check(code == 1, f"the second daemon ended with {code}:\n{second.output()}")
    check(text in second.output(), f"no refusal naming process {holder}:\n{second.output()}")
    check("finish init" not in second.output() and "bind" not in second.output().lower(),
          f"the second daemon went on starting:\n{second.output()}")


def root_tree(root):
    """Every path under the data root, and when each file directly in its "data" folder last changed."""
    paths = {os.path.join(d, n) for d, dirs, files in os.walk(root) for n in dirs + files}
    top = os.path.join(root, "data")
    return paths, {n: os.stat(os.path.join(top, n)).st_mtime_ns for n in os.listdir(top)
                   if os.path.isfile(os.path.join(top, n))}


def refused_beside(first, root, what):
    """Starts a second daemon on the data root of the running daemon `first` and checks that it is refused (as
    refused_by) having written nothing there. `first` is stopped meanwhile (SIGSTOP: it holds its lock, and its
    stores, which may still be writing what it took, write nothing), so that what changes under the root is the
    second's; it goes on afterwards. The second daemon."""
    second = None
    first.proc.send_signal(signal.SIGSTOP)
    try:
        check(eventually(lambda: proc_state(first.proc.pid) == "T"), "the first daemon did not stop")
        kept = root_tree(root)
        second = Daemon(root, ["-s"])
        refused_by(second, root, first.proc.pid)
        check(root_tree(root) == kept, f"the second daemon wrote in the data root{what}")
    except BaseException:
        if second:
            second.kill()
        raise
    finally:
        first.proc.send_signal(signal.SIGCONT)
    return second


def proc_state(pid):
    """The state letter of process `pid` (R, S, T...)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def case_second_daemon_file_gone(root):
    """The data root stays held whatever becomes of its lock file while its daemon runs: with the file removed,
    then with a file naming another running process renamed over it, a second daemon ends at once with status 1,
    naming the daemon that runs and having written nothing; the first keeps serving and storing. (Before, the
    second took a new file's lock and served beside the first.)"""
    needs_root()
    first = Daemon(root, ["-s"])
    lock = os.path.join(root, "data/orvikd.lock")
    seconds = []
    try:
        wait_served(first, 3020)
        check(call(3020, "set_item", {"args": {"key": "k", "value": "first"}}).get("result") == {}, "set_item")
        wait_file(store_path(root, "/data/user/db", "data_k"), '"first"')

        def replaced():
            with open(lock + ".new", "w") as f:
                f.write("1\n")
            os.rename(lock + ".new", lock)

        for what, change in (("removed", lambda: os.remove(lock)), ("replaced", replaced)):
            change()
            seconds.append(refused_beside(first, root, f" (lock file {what})"))
            check(first.proc.poll() is None, "the first daemon ended")
            value = f"after {what}"
            check(call(3020, "set_item", {"args": {"key": "k", "value": value}}).get("result") == {},
                  f"set_item with the lock file {what}")
            wait_file(store_path(root, "/data/user/db", "data_k"), json.dumps(value))
    finally:
        first.kill()
        for second in seconds:
            second.kill()
    # The first was killed: the next daemon takes the root at once, names itself in the file again and reads what
    # the first stored.
    d = Daemon(root, ["-s"])
    try:
        wait_served(d, 3020)
        check(call(3020, "get_item", {"args": {"key": "k"}}).get("result", {}).get("value") == "after replaced",
              "the item stored by the first daemon")
        with open(lock) as f:
            check(f.read() == f"{d.proc.pid}\n", "the lock file does not name the daemon that holds the root")
    finally:
        d.kill()


def case_second_daemon_steps(root):
    """A second daemon at every step of the first's life: two started at once on one data root (one serves, the
    other ends with status 1 naming it), one started during the first's exit grace (refused, naming it), one once
    it has ended (serves), and one right after that one is killed (serves, reading what was stored)."""
    needs_root()
    pair = [Daemon(root, ["-s"]), Daemon(root, ["-s"])]
    try:
        check(eventually(lambda: any(d.proc.poll() is not None for d in pair)),
              "neither of two daemons started at once on one data root ended")
        loser = next(d for d in pair if d.proc.poll() is not None)
        first = next(d for d in pair if d is not loser)
        refused_by(loser, root, first.proc.pid)
        wait_served(first, 3020)
        check(call(3020, "set_item", {"args": {"key": "k", "value": "first"}}).get("result") == {}, "set_item")
        first.proc.send_signal(signal.SIGINT)
        check(eventually(lambda: '"exiting":true' in (subprocess.run(
            ["curl", "-s", "--max-time", "2", "http://127.0.0.1:3000/exiting"], capture_output=True, text=True).stdout)),
            "the first daemon's exit did not begin")
        during = Daemon(root, ["-s"])
        pair.append(during)
        refused_by(during, root, first.proc.pid)
        check(first.proc.poll() is None, "the first daemon ended before the second was refused")
        code = first.wait_exit(GRACE + NEVER)
        check(code == 2, f"status {code} after SIGINT")
    finally:
        for d in pair:
            d.kill()
    after = Daemon(root, ["-s"])
    try:
        wait_served(after, 3020)
        check(call(3020, "get_item", {"args": {"key": "k"}}).get("result", {}).get("value") == "first",
              "the item stored by the first daemon")
        check(call(3020, "set_item", {"args": {"key": "k", "value": "after"}}).get("result") == {}, "set_item")
        wait_file(store_path(root, "/data/user/db", "data_k"), '"after"')  # on disk before the kill
    finally:
        after.kill()
    again = Daemon(root, ["-s"])  # right after the kill
    try:
        wait_served(again, 3020)
        check(call(3020, "get_item", {"args": {"key": "k"}}).get("result", {}).get("value") == "after",
              "the item stored by the killed daemon")
    finally:
        again.kill()


def case_children(root):
    """A plugin daemon holds none of the daemon's sockets, and ends with the daemon: a new daemon then binds its
    ports."""
    needs_root()
    home = os.path.join(root, "data/user/file/.plugin/holder")
    os.makedirs(os.path.join(home, "bin"))
    os.makedirs(os.path.join(home, ".plugin"))
    with open(os.path.join(home, "plugin.json"), "w") as f:
        f.write('{"name":"holder","description":"d","homepage":"h","autoRestart":false}')
    open(os.path.join(home, ".plugin/enable"), "w").close()
    go = os.path.join(root, "go")
    listing = os.path.join(root, "fds")
    # Waits until the ports are bound, lists what it holds, then stays.
    with open(os.path.join(home, "bin/daemon.exe"), "w") as f:
        f.write(f"#!/bin/sh\nwhile [ ! -e {go} ]; do sleep 0.1; done\n"
                f"echo $$ > {listing}.tmp; ls -l /proc/$$/fd >> {listing}.tmp; mv {listing}.tmp {listing}\n"
                "exec sleep 1000\n")
    os.chmod(os.path.join(home, "bin/daemon.exe"), 0o755)
    d = Daemon(root, ["-s"], realtime=False)
    second = None
    try:
        wait_served(d, 3020)
        wait_answers(d, 3000)
        open(go, "w").close()
        end = time.monotonic() + NEVER
        while not os.path.exists(listing) and time.monotonic() < end:
            time.sleep(0.1)
        check(os.path.exists(listing), f"the plugin daemon did not run:\n{d.output()}")
        with open(listing) as f:
            lines = f.read().splitlines()
        plugin_pid = int(lines[0])
        sockets = [l for l in lines[1:] if "socket:" in l]
        check(not sockets, "the plugin daemon holds sockets of the daemon:\n" + "\n".join(lines))

        d.proc.send_signal(signal.SIGINT)
        code = d.wait_exit(GRACE + NEVER)
        check(code == 2, f"status {code} after SIGINT")
        end = time.monotonic() + NEVER
        while os.path.exists(f"/proc/{plugin_pid}") and time.monotonic() < end:
            time.sleep(0.05)
        check(not os.path.exists(f"/proc/{plugin_pid}"), "the plugin daemon outlived the daemon")
        os.unlink(os.path.join(home, ".plugin/enable"))
        second = Daemon(root, ["-s"], realtime=False)
        wait_served(second, 3020)
        wait_answers(second, 3000)
        check("Address already in use" not in second.output(), f"ports still taken:\n{second.output()}")
    finally:
        d.kill()
        if second:
            second.kill()
        try:
            os.kill(plugin_pid, signal.SIGKILL)
        except (NameError, ProcessLookupError):
            pass


def store_path(root, store, key):
    """The file of `key` in database 0 of a store root ("/data/user/cfg" ...): the key form-urlencoded."""
    from urllib.parse import quote_plus
    return os.path.join(root, store.lstrip("/"), "0", quote_plus(key, safe="*"))


def wait_file(path, text, timeout=NEVER):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path) as f:
                if f.read().strip() == text:
                    return
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    raise Failed(f"{path} does not hold {text!r}")


def case_settings(root):
    needs_root()
    # Settings left by an earlier run: a velocity factor below the lowest, a TCP, and a value that does not decode.
    factor = store_path(root, "/data/user/cfg", "kinematic/velocity_factor")
    tcp = store_path(root, "/data/user/cfg", "kinematic/tcp")
    dh = store_path(root, "/data/data/rc/arm_cfg", "kinematic/dh")
    # The automatic start-up flags: no power-on of its own, but the joints enabled (which powers on first).
    arm_power = store_path(root, "/data/user/cfg", "auto/ArmPower")
    enable_joint = store_path(root, "/data/user/cfg", "auto/EnableJoint")
    for path, text in ((factor, "5"), (tcp, '{"position": {"x": 0, "y": 0, "z": 0.125}}'), (dh, '"not a list"'),
                       (arm_power, "false"), (enable_joint, "true")):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    for expected_factor in (5, 10):  # the second start finds what the first one stored
        d = Daemon(root, ["-s"])
        try:
            d.wait_line("finish init velmar", 60)
            out = d.output()
            line = f"INFO velmar::cmd::kinematic - set_velocity_factor({expected_factor})"
            check(line in out, f"missing {line!r}:\n{out}")
            check("INFO velmar::cmd::kinematic - set_tcp(" in out and "0.125" in out, f"TCP not applied:\n{out}")
            check("set_dh(" not in out, "an undecodable DH list was applied")
            held = ("ERROR velmar::cmd::kinematic - the stored DH parameters are not in force (its record does not "
                    "decode): the robot takes no motion until DH parameters are set (set_dh)")
            check(held in out, f"the undecodable DH list holds no motion:\n{out}")
            check(out.index(line) < out.index("finish init simu velmar"), "applied after the robot was announced")
            wait_file(factor, "10")
            # start_sys powers on, then enables the joints: once the second is logged, so is every power-on.
            d.wait_line("INFO velmar::cmd::system - start_joint(())", 30)
            out = d.output()
            check(out.count("INFO velmar::cmd::system - on(())") == 1, f"power-on not as the stored flags say:\n{out}")
        finally:
            d.kill()
    with open(dh) as f:
        check(f.read() == '"not a list"', "the undecodable value was changed")


async def hold_connections(port, n):
    """n WebSocket connections, from four loopback addresses in turn (one address holds at most half the
    places)."""
    import websockets
    held = []
    for k in range(n):
        held.append(await websockets.connect(f"ws://127.0.0.1:{port}/", local_addr=(f"127.0.0.{2 + k % 4}", 0)))
    return held


async def refused(port):
    """The HTTP status a refused WebSocket upgrade got, or None when the connection was accepted."""
    import websockets
    try:
        ws = await websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=5)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    await ws.close()
    return None


# The WebSocket port takes the clients' 100 connections; the Lua states the daemon builds (its main state, which
# holds one from the start, and one per multi-VM connection) have places of their own.
HELD = 100


async def load(port):
    held = await hold_connections(port, HELD)
    try:
        # Every held connection is served.
        for i, ws in enumerate(held[::10]):
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": i, "method": "get_running_motion"}))
            r = json.loads(await asyncio.wait_for(ws.recv(), 5))
            check(r.get("id") == i and "result" in r, f"held connection {i}: {r}")
        check(await refused(port) == 429, "a connection beyond the cap was not refused with 429")
        check(await refused(port) == 429, "a refused connection made room")
    finally:
        for ws in held:
            await ws.close()


async def room_after_close(port):
    held = await hold_connections(port, HELD)
    try:
        await held.pop().close()
        end = time.monotonic() + NEVER
        while await refused(port) is not None:
            check(time.monotonic() < end, "no room a minute after a WebSocket connection was closed")
            await asyncio.sleep(0.1)
    finally:
        for ws in held:
            await ws.close()


def case_load_room(root):
    needs_root()
    d = Daemon(root, ["-s"])
    try:
        wait_served(d, 3020)
        asyncio.run(room_after_close(3030))
    finally:
        d.kill()


def case_load(root):
    needs_root()
    d = Daemon(root, ["-s"])
    try:
        wait_served(d, 3020)
        asyncio.run(load(3030))
        r = post(3020, '{"jsonrpc":"2.0","id":1,"method":"get_running_motion"}')
        check(r is not None and r[0] == 200 and "result" in json.loads(r[1]), f"HTTP side after the load: {r}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


async def ws_raw(port, texts):
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        out = []
        for t in texts:
            await ws.send(t)
            out.append(json.loads(await asyncio.wait_for(ws.recv(), 5)))
        return out


def case_bad_input(root):
    needs_root()
    d = Daemon(root, ["-s"])
    try:
        wait_served(d, 3020)
        bad = [
            ("{", -32700),
            ('{"jsonrpc":"2.0","id":1,"method":"get_running_motion",}', -32700),
            ("[]", -32600),
            ('{"jsonrpc":"2.0","id":1}', -32600),
            ('{"jsonrpc":"2.0","id":1,"method":"no_such_method"}', -32601),
            ('{"jsonrpc":"2.0","id":1,"method":"move_joint","params":{"args":{"pose":"home"}}}', -32602),
            ('{"jsonrpc":"2.0","id":1,"method":"move_joint","params":42}', -32602),
            ('{"jsonrpc":"2.0","id":1,"method":"get_motion_state","params":[{"id":-1}]}', -32602),
        ]
        for text, code in bad:
            r = post(3020, text)
            check(r is not None and r[0] == 200, f"HTTP {text!r}: {r}")
            got = json.loads(r[1])
            check(got.get("error", {}).get("code") == code, f"HTTP {text!r}: {got}")
        answers = asyncio.run(ws_raw(3030, [t for t, _ in bad]))
        for (text, code), got in zip(bad, answers):
            check(got.get("error", {}).get("code") == code, f"WebSocket {text!r}: {got}")
        # Bytes that are not text, and a body far above the limit.
        r = post(3020, b"\xff\xfe{")
        check(r is not None and json.loads(r[1]).get("error", {}).get("code") == -32700, f"binary body: {r}")
        r = post(3020, "[" + "1," * (6 * 1024 * 1024) + "1]", timeout=30)
        check(r is not None and r[0] == 413, f"oversized body: {r and r[0]}")
        # Still serving, on both ports.
        check("result" in call(3020, "get_running_motion"), "no longer serving HTTP")
        w = asyncio.run(ws_call(3030, {"jsonrpc": "2.0", "id": 3, "method": "get_running_motion"}))
        check("result" in w, f"no longer serving WebSocket: {w}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_real_arm_without_master(root):
    needs_root()
    d = Daemon(root, [])  # both mode: the real arm first
    try:
        t = time.monotonic()
        d.wait_line("failed to init EtherCat")
        check(time.monotonic() - t >= 5.5, "gave up on the EtherCAT master before 6 attempts")
        check(closed(3020) and closed(3030), "servers started without the real arm")
        code = d.wait_exit(GRACE + NEVER)
        check(code == 255, f"status {code}")
    finally:
        d.kill()


def main(cases=None, prefix="orvikd-e2e-"):
    """Runs the case named by the first argument: a function case_<name> of `cases` (this module's by default)."""
    case = sys.argv[1]
    fn = (cases if cases is not None else globals()).get("case_" + case)
    if fn is None:
        print(f"unknown case {case}")
        return 2
    with tempfile.TemporaryDirectory(prefix=prefix) as root:
        try:
            fn(root)
        except Exception as e:  # a failed check, or the client's own failure: the daemons' logs tell why
            print(f"FAILED {case}: {e!r}" if not isinstance(e, Failed) else f"FAILED {case}: {e}")
            if not isinstance(e, Failed):
                traceback.print_exc()
            for n, d in enumerate(STARTED):
                with d.cond:
                    tail = d.lines[-int(os.environ.get("E2E_TAIL", "40")):]
                print(f"--- the last {len(tail)} lines of daemon {n + 1} of {len(STARTED)}:")
                print("\n".join(tail))
            return 1
    print(f"passed {case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
