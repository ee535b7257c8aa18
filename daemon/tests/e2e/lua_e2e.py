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

    def __init__(self, port, read=True):
        self.sock = socket.socket()
        if not read:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # fills up soon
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

    def text(self):
        with self.cond:
            return self.data.decode(errors="replace")

    def wait(self, what, timeout=30):
        end = time.monotonic() + timeout
        with self.cond:
            while what not in self.data.decode(errors="replace"):
                left = end - time.monotonic()
                if left <= 0:
                    raise Failed(f"no {what!r} within {timeout} s; got {self.data[-2000:]!r}")
                self.cond.wait(min(left, 0.2))
        return self.text()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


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
        time.sleep(0.3)  # both single-VM connections are in the relay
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
        # A program that never ends is stopped by the guard; the server goes on.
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
        end = time.monotonic() + 10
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
        text = a.wait("done\t\n", timeout=120)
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


def serves_all(d, what):
    """The daemon is up and serves the single-VM port, the multi-VM port and JSON-RPC over HTTP."""
    check(d.proc.poll() is None, f"the daemon ended with {d.proc.returncode} {what}:\n{d.output()[-3000:]}")
    s = Client(SINGLE)
    m = Client(MUL)
    try:
        time.sleep(0.3)
        s.send(f'print("single {what}")')
        s.wait(f"single {what}\t\n")
        m.send(f'print("mul {what}")')
        m.wait(f"mul {what}\t\n")
    finally:
        s.close()
        m.close()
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


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-lua-e2e-"))
