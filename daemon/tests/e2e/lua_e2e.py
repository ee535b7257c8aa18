"""End-to-end cases of the Lua program servers: orvikd in simulation-only mode (single-VM port 5180, multi-VM
port 3010) under a temporary data root, talked to with plain sockets.
Usage: lua_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, Failed, call, check, needs_root, wait_served  # noqa: E402

SINGLE = 5180
MUL = 3010


class Client:
    """One TCP connection; what the server writes is collected by a thread."""

    def __init__(self, port, read=True, source=None):
        self.sock = socket.socket()
        if not read:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # fills up soon
        if source:
            self.sock.bind((source, 0))  # a loopback address other than 127.0.0.1: another machine
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.data = b""
        self.cond = threading.Condition()
        if read:
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        self.sock.settimeout(None)
        while True:
            try:
                b = self.sock.recv(65536)
            except OSError:
                b = b""
            with self.cond:
                if not b:
                    self.data += b"<eof>"
                    self.cond.notify_all()
                    return
                self.data += b
                self.cond.notify_all()

    def send(self, text):
        self.sock.sendall(text.encode() if isinstance(text, str) else text)

    def wait_either(self, *texts, timeout=e2e.NEVER):
        """Waits until one of `texts` has arrived; the first found (in the order given)."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for t in texts:
                    if t.encode() in self.data:
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    raise Failed(f"none of {texts!r} within {timeout} s; got {self.data[-2000:]!r}")
                self.cond.wait(min(left, 0.2))

    def text(self):
        with self.cond:
            return self.data.decode(errors="replace")

    def wait(self, what, timeout=e2e.NEVER):
        end = time.monotonic() + timeout
        want = what.encode()
        start = 0  # what was searched already (less the text's length, which may straddle two reads)
        with self.cond:
            while want not in self.data[start:]:
                start = max(0, len(self.data) - len(want) + 1)
                left = end - time.monotonic()
                if left <= 0:
                    lines = self.data.count(b"\n")
                    raise Failed(f"no {what!r} within {timeout} s; got {len(self.data)} bytes, {lines} lines, "
                                 f"ending {self.data[-2000:]!r}")
                self.cond.wait(min(left, 0.2))
        return self.text()

    def close(self):
        # shutdown first: a close alone leaves the connection open while the reading thread waits in recv.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


def relayed_to(sender, *others):
    """Returns once the single-VM port's output reaches each of `others`: the server takes a connection into its
    output relay as it accepts it, which a loaded machine does a while after the client has connected. `sender`
    prints a probe until every one of them has had one."""
    def had(c, probe):
        with c.cond:
            return c.cond.wait_for(lambda: probe in c.data, 1)

    end = time.monotonic() + e2e.NEVER
    n = 0
    while True:
        n += 1
        probe = f"in the relay {n}\t\n"
        sender.send(f'print("in the relay {n}")')
        sender.wait(probe)
        # The relay hands an output to every connection it holds at once: one that has not had it a moment later
        # was not held yet, and is probed again.
        if all(had(c, probe.encode()) for c in others):
            return
        check(time.monotonic() < end, "a single-VM connection never had the port's output")


def start(root):
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = Daemon(root, ["-s"], realtime=False)
    wait_served(d, 3020)
    d.wait_line("Lua Server listening: 5180")
    d.wait_line("Lua Mul Server listening: 3010")
    return d


def case_lua_servers(root):
    d = start(root)
    try:
        a, b, m = Client(SINGLE), Client(SINGLE), Client(MUL)
        relayed_to(a, b)
        a.send('print("hello", 1)')
        a.wait("hello\t1\t\n")
        b.wait("hello\t1\t\n")
        # A framed program with a loop count runs that many times.
        b.send("program_begin(7, 3)\nn = (n or 0) + 1 print('pass', n)\nprogram_end")
        for k in (1, 2, 3):
            a.wait(f"pass\t{k}\t\n")
        time.sleep(0.5)
        check("pass\t4" not in a.text(), f"more than three passes: {a.text()!r}")
        # The multi-VM port: output to the sender only.
        m.send('print("mine")')
        m.wait("mine\t\n")
        m2 = Client(MUL)
        m2.send('print("other")')
        m2.wait("other\t\n")
        time.sleep(0.5)
        check("other" not in m.text() and "mine" not in m2.text(), f"multi-VM output crossed: {m.text()!r} {m2.text()!r}")
        check("mine" not in a.text() and "other" not in a.text(), f"multi-VM output reached single-VM: {a.text()!r}")
        # Each multi-VM connection has a Lua state of its own.
        m.send("x_only_here = 1")
        m2.send('print(tostring(x_only_here))')
        m2.wait("nil\t\n")
        # A program that never ends is stopped by the guard; the server goes on. Not under ThreadSanitizer, which
        # holds the guard's signal back until the looping thread calls into its runtime, and Lua code that loops
        # without calling anything never does: the loop would run on.
        if not e2e.TSAN:
            a.send("program_begin(1)\nwhile true do end\nprogram_end")
            a.wait("endless loop\r\n")
            a.send('print("alive")')
            b.wait("alive\t\n")
    finally:
        d.kill()


def case_lua_control(root):
    """Pause, resume and stop of a running single-VM program, requested through the task commands of a
    multi-VM program (the same task store calls the JSON-RPC task methods make)."""
    d = start(root)
    try:
        a, m = Client(SINGLE), Client(MUL)
        time.sleep(0.3)
        a.send("program_begin(1)\nprint('id', get_task_id()) disable_auto_sync()\n"
               "on_task_pause = function() print('paused') end\n"
               "on_task_resume = function() print('resumed') end\n"
               "local n = 0 while true do n = n + 1 print('tick', n) sleep(100) end\nprogram_end")
        text = a.wait("tick\t2\t")
        tid = int(re.search(r"id\t(\d+)\t", text).group(1))
        m.send(f"pause({tid}) print('sent pause')")
        m.wait("sent pause")
        a.wait("paused")
        time.sleep(0.3)
        before = a.text().count("tick")
        time.sleep(1.0)
        check(a.text().count("tick") == before, f"ticks while paused: {a.text()!r}")
        m.send(f"resume({tid}) print('sent resume')")
        a.wait("resumed")
        a.wait(f"tick\t{before + 1}\t")
        m.send(f"cancel_task({tid}) print(get_task_state({tid}))")
        m.wait("\n")
        time.sleep(0.5)
        stopped = a.text().count("tick")
        time.sleep(0.6)
        check(a.text().count("tick") == stopped, "ticks after the stop")
        m.send(f"print('state', get_task_state({tid}))")
        m.wait("state\tINTERRUPT\t")
        a.send('print("next")')
        a.wait("next\t\n")
    finally:
        d.kill()


def thread_names(pid):
    names = []
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            names.append(open(f"/proc/{pid}/task/{t}/comm").read().strip())
        except OSError:
            pass
    return names


def case_lua_rpc_control(root):
    """Pause, resume and stop of a running Lua program requested over JSON-RPC (HTTP port 3020), and the
    program's own robot object `orvik`, connected back to the daemon when its state was built."""
    d = start(root)
    try:
        a = Client(SINGLE)
        time.sleep(0.3)
        a.send("program_begin(1)\nprint('id', get_task_id(), orvik:is_connected(), orvik:get_robot_state())\n"
               "disable_auto_sync()\n"
               "on_task_pause = function() print('paused') end\n"
               "on_task_resume = function() print('resumed') end\n"
               "local n = 0 while true do n = n + 1 print('tick', n) sleep(100) end\nprogram_end")
        text = a.wait("tick\t2\t")
        m = re.search(r"id\t(\d+)\t(\w+)\t(\w+)\t", text)
        check(m is not None and m.group(2) == "true", f"the state's robot object is not connected: {text!r}")
        # The robot object's connection runs on the daemon's shared runtime, the web server on its own two
        # threads; the HTTP/2 and Modbus connections' threads are made at start-up, one HTTP/2 thread per core
        # and half as many Modbus threads (1 to 4): no other thread runs an io_context.
        names = thread_names(d.proc.pid)
        check("sdk-io" not in names, f"a thread of the client library's own: {sorted(names)}")
        check(names.count("orvik-web") == 2, f"web server threads: {names.count('orvik-web')}")
        cores = os.cpu_count()
        h2 = sorted(n for n in names if n.startswith("orvik-h2"))
        check(h2 == sorted(f"orvik-h2-{i}" for i in range(1, cores + 1)), f"HTTP/2 threads: {h2}")
        check(names.count("modbus-io") == min(max(cores // 2, 1), 4), f"Modbus threads: {names.count('modbus-io')}")
        tid = int(m.group(1))
        r = call(3020, "pause_task", [{"id": tid}])
        check(r.get("result") == {}, f"pause_task: {r}")
        a.wait("paused")
        check(call(3020, "load_task", [{"id": tid}])["result"]["state"] == "PAUSE", "the task is not paused")
        time.sleep(0.3)
        before = a.text().count("tick")
        time.sleep(1.0)
        check(a.text().count("tick") == before, f"ticks while paused: {a.text()!r}")
        r = call(3020, "resume_task", [{"id": tid}])
        check(r.get("result") == {}, f"resume_task: {r}")
        a.wait("resumed")
        a.wait(f"tick\t{before + 1}\t")
        r = call(3020, "cancel_task", [{"id": tid}])
        check(r.get("result") == {}, f"cancel_task: {r}")
        end = time.monotonic() + e2e.NEVER
        while call(3020, "load_task", [{"id": tid}])["result"]["state"] != "INTERRUPT":
            check(time.monotonic() < end, "the task did not stop")
            time.sleep(0.1)
        stopped = a.text().count("tick")
        time.sleep(0.6)
        check(a.text().count("tick") == stopped, "ticks after the stop")
        a.send('print("next")')
        a.wait("next\t\n")
    finally:
        d.kill()


def case_lua_bad_input(root):
    d = start(root)
    try:
        a, slow = Client(SINGLE), Client(SINGLE, read=False)
        time.sleep(0.3)
        # Invalid plain text is dropped; a framed program that does not compile fails with its error.
        a.send("print)")
        a.send("program_begin(2)\nx = = 1\nprogram_end")
        a.wait("main:1: unexpected symbol near '='\r\n")
        # Binary garbage from another client.
        g = Client(SINGLE)
        g.send(bytes(range(256)) * 64)
        g.close()
        # A 100 MB stream without a frame end: the framer drops it past its cap, the others are served.
        flood = Client(SINGLE)
        flood.send("program_begin(3)\n")
        chunk = b"a" * (1 << 20)
        sent = 0
        t = time.monotonic()
        try:
            while sent < (100 << 20):
                flood.send(chunk)
                sent += len(chunk)
        except OSError:
            pass
        print(f"flooded {sent >> 20} MiB in {time.monotonic() - t:.1f} s")
        flood.close()
        a.send('print("after flood")')
        a.wait("after flood\t\n")
        # A client that never reads: the program's output still reaches the reader whole.
        a.send("program_begin(4)\ndisable_auto_sync() local s = string.rep('x', 8192)\n"
               "for i = 1, 200 do stdout(s .. '\\n') sleep(0) end print('done')\nprogram_end")
        try:
            text = a.wait("done\t\n", timeout=120)
        except Failed as e:
            raise Failed(f"{e}; the daemon's log ends:\n{d.output()[-3000:]}") from None
        lines = text.count("x" * 8192 + "\n")
        check(lines == 200, f"the reader lost output: {lines} of 200 lines")
        slow.close()
        b = Client(SINGLE)
        time.sleep(0.3)
        b.send('print("still serving")')
        b.wait("still serving\t\n")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def served_on(port, text):
    """A client of `port` gets `text` printed by its program. Places that clients which have just left still hold
    are given back once the daemon has seen them go, which takes a while on a loaded machine: a client closed at
    once (refused) tries again, until one gets in or a minute has passed (a place held for good)."""
    end = time.monotonic() + e2e.NEVER
    while True:
        c = Client(port)
        got = None
        try:
            # A program's output reaches the connections the server has taken in by then: the program is sent
            # again until its text comes.
            while got is None:
                c.send(f'print("{text}")')
                try:
                    got = c.wait_either(f"{text}\t\n", "<eof>", timeout=2)
                except Failed:
                    check(time.monotonic() < end, f"no {text!r} on port {port} within a minute")
        except OSError:
            got = "<eof>"  # reset before the program was sent
        finally:
            c.close()
        if got != "<eof>":
            return
        check(time.monotonic() < end, f"no place on port {port} for a minute")
        time.sleep(0.2)


def serves_all(d, what):
    """The daemon is up and serves the single-VM port, the multi-VM port and JSON-RPC over HTTP."""
    check(d.proc.poll() is None, f"the daemon ended with {d.proc.returncode} {what}:\n{d.output()[-3000:]}")
    for port, name in ((SINGLE, "single"), (MUL, "mul")):
        served_on(port, f"{name} {what}")
    r = call(3020, "no_such_method")
    check("error" in r, f"3020 {what}: {r}")


def case_lua_mul_leave(root):
    """Clients leave the multi-VM port at any point: before sending, while their program runs, after it ended,
    and a thousand times over; the daemon keeps serving every port."""
    d = start(root)
    try:
        Client(MUL, read=False).close()
        time.sleep(1.0)
        serves_all(d, "after an empty connection")
        m = Client(MUL)
        m.send("program_begin(1)\nfor i = 1, 20 do print('tick', i) sleep(50) end print('finished')\nprogram_end")
        m.wait("tick\t2\t")
        m.close()  # the program goes on without its connection
        time.sleep(1.5)
        serves_all(d, "after a close mid-program")
        m = Client(MUL)
        m.send('print("ran")')
        m.wait("ran\t\n")
        m.close()
        time.sleep(1.0)
        serves_all(d, "after a close after the program")
        t = time.monotonic()
        for _ in range(1000):
            with socket.create_connection(("127.0.0.1", MUL), timeout=10):
                pass
            check(d.proc.poll() is None, f"the daemon ended with {d.proc.returncode}:\n{d.output()[-3000:]}")
        print(f"1000 connect/close cycles in {time.monotonic() - t:.1f} s")
        time.sleep(1.0)
        serves_all(d, "after 1000 cycles")
    finally:
        d.kill()


def case_lua_half_close(root):
    """A single-VM client that ends its sending side after its program still receives the program's output."""
    d = start(root)
    try:
        c = Client(SINGLE)
        time.sleep(0.3)
        c.send("program_begin(5)\nsleep(300) print('after half-close')\nprogram_end")
        c.sock.shutdown(socket.SHUT_WR)
        c.wait("after half-close\t\n")
        check("<eof>" not in c.text(), f"the server closed the connection: {c.text()!r}")
        c.close()
        serves_all(d, "after a half-close")
    finally:
        d.kill()


def socket_inodes(pid):
    """The inodes of the sockets process `pid` holds."""
    out = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:"):
            out.add(link)
    return out


def inheritable_fds(pid):
    """The descriptors of process `pid` that are not close-on-exec, with what they name."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = int(next(l for l in f if l.startswith("flags:")).split()[1], 8)
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except (OSError, StopIteration):
            continue
        if int(fd) > 2 and not flags & 0o2000000:
            out.append(f"{fd} -> {link}")
    return out


def case_lua_children(root):
    """A Lua program's background child holds no descriptor of the daemon (not even the daemon's end of a pipe
    another program has open), every descriptor the daemon holds while all its ports have clients is
    close-on-exec, and a new daemon starts while the child still runs."""
    import asyncio
    import websockets
    # The children sleep for a time of this run's own (300 s and the case's process id as a fraction).
    nap = f"300.{os.getpid()}"
    d = start(root)
    second = None
    child = None
    try:
        e2e.wait_answers(d, 3000)
        e2e.wait_listens(d, 3050)
        pidfile = os.path.join(root, "child.pid")
        s, m = Client(SINGLE), Client(MUL)
        holders = [socket.create_connection(("127.0.0.1", p)) for p in (3000, 3020, 5181, 3050)]

        async def ws_open():
            async with websockets.connect("ws://127.0.0.1:3030/") as ws:
                m.send(f'os.execute("sleep {nap} & echo $! > {pidfile}") print("spawned")')
                m.wait("spawned\t\n")
                s.send(f'io.popen("sleep {nap} &"):close() print("popened")')
                s.wait("popened\t\n")
                # A child forked while a pipe is open must not hold the daemon's end: else `cat` never sees the
                # end of its input and the close waits for the background sleep.
                s.send(f'local p = io.popen("cat >/dev/null", "w") os.execute("sleep {nap} &") p:close() '
                       'print("pipe closed")')
                s.wait("pipe closed\t\n", timeout=10)
                left = inheritable_fds(d.proc.pid)
                check(not left, "descriptors of the daemon that are not close-on-exec:\n" + "\n".join(left))
                await ws.ping()
        asyncio.run(ws_open())
        with open(pidfile) as f:
            child = int(f.read().strip())
        theirs = socket_inodes(child)
        check(not theirs, f"the program's child holds sockets: {theirs}")
        for h in holders:
            h.close()
        s.close()
        m.close()
        check(os.path.exists(f"/proc/{child}"), "the child ended before the daemon was stopped")
        d.proc.send_signal(e2e.signal.SIGINT)
        d.wait_exit(e2e.GRACE + 10)
        check(os.path.exists(f"/proc/{child}"), "the child ended with the daemon; nothing shown" + d.output()[-3000:])
        second = start(root)
        check("Address already in use" not in second.output(), f"ports still taken:\n{second.output()}")
        serves_all(second, "in the second daemon")
    finally:
        d.kill()
        if second:
            second.kill()
        if child:
            try:
                os.kill(child, 9)
            except ProcessLookupError:
                pass
        subprocess_kill_sleepers(nap)


def subprocess_kill_sleepers(nap):
    """Ends the `sleep <nap>` children the programs left (their parent, the daemon, is gone); `nap` is this run's
    own, so the children of another run of the case on this machine are left alone."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if f.read() == f"sleep\x00{nap}\x00".encode():
                    os.kill(int(pid), 9)
        except OSError:
            pass


def case_lua_caps(root):
    """The multi-VM port keeps at most 16 connections (one more is closed at once), and with all 16 open (each
    with its Lua state connected to 3030) 100 clients still get WebSocket connections to 3030. One address
    holds at most half the places, so the 16 come from two."""
    import asyncio
    import websockets
    d = start(root)
    held = []
    try:
        for k in range(16):
            c = Client(MUL, source=f"127.0.0.{2 + k % 2}")
            c.send(f'print("in {k}")')
            c.wait(f"in {k}\t\n")
            held.append(c)
        over = Client(MUL, source="127.0.0.4")
        over.wait("<eof>", timeout=10)
        check(over.data == b"<eof>", f"the 17th connection got output: {over.data!r}")

        async def clients():
            socks = [await websockets.connect("ws://127.0.0.1:3030/", local_addr=(f"127.0.0.{2 + k % 2}", 0))
                     for k in range(100)]
            try:
                for ws in socks:
                    await ws.send('{"jsonrpc":"2.0","id":1,"method":"no_such_method"}')
                    await asyncio.wait_for(ws.recv(), 5)
            finally:
                for ws in socks:
                    await ws.close()
        asyncio.run(clients())
        # The place of a connection that closed comes back once its Lua state (and the state's WebSocket) is
        # gone, which takes its time: a client from the same address is refused until then.
        held.pop().close()
        end = time.monotonic() + e2e.NEVER
        while True:
            c = Client(MUL, source="127.0.0.3")  # the address of the connection that closed
            try:
                c.send('print("freed")')
            except OSError:
                pass  # refused and closed already: <eof> below
            if c.wait_either("freed\t\n", "<eof>") == "freed\t\n":
                break
            c.close()
            check(time.monotonic() < end, "the place of the connection that closed never came back")
            time.sleep(0.2)
        held.append(c)
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        for c in held:
            c.close()
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-lua-e2e-"))
