"""End-to-end cases of orvikd's IO and device methods on the simulated arm: IO and LED over HTTP, the button
subscription and a task's output over WebSocket, Modbus devices against a loopback Modbus TCP server
(python3-pymodbus) and serial ports over a pseudo-terminal pair. Usage: io_e2e.py <case>; exit status as
e2e.py."""
import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, Failed, call, check, needs_root, wait_served  # noqa: E402

HTTP = 3020
WS = 3030


def start(root):
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = Daemon(root, ["-s"], realtime=False)
    wait_served(d, HTTP)
    return d


def result(method, params=None, port=HTTP):
    r = call(port, method, params)
    check("result" in r, f"{method} {params}: {r}")
    return r["result"]


def error(method, params=None, port=HTTP):
    r = call(port, method, params)
    check("error" in r, f"{method} {params} answered {r}")
    return r["error"]


def args(**kw):
    return {"args": kw}


def powered():
    result("start_sys")
    end = time.monotonic() + e2e.NEVER
    while result("get_robot_state").get("state") != "IDLE":
        check(time.monotonic() < end, "the arm did not become idle")
        time.sleep(0.1)


class Ws:
    """One WebSocket connection: calls answered by id, notifications kept by method."""

    def __init__(self, ws):
        self.ws = ws
        self.notes = []
        self.next_id = 100

    async def call(self, method, params=None):
        self.next_id += 1
        req = {"jsonrpc": "2.0", "id": self.next_id, "method": method}
        if params is not None:
            req["params"] = params
        await self.ws.send(json.dumps(req))
        while True:
            m = json.loads(await asyncio.wait_for(self.ws.recv(), 20))
            if m.get("id") == self.next_id:
                return m
            self.notes.append(m)

    async def note(self, timeout):
        if self.notes:
            return self.notes.pop(0)
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))


# ---- IO and LED over HTTP -----------------------------------------------------------------------------------

def case_io_led(root):
    d = start(root)
    try:
        powered()
        # Digital outputs: written, read back one by one and as a run (zeros past the device's pins).
        for pin, value, expect in ((0, 1, 1), (1, 2, 1), (2, 0, 0), (3, 1, 1)):
            check(result("set_do", args(pin=pin, value=value)) == {}, f"set_do {pin}")
            check(result("get_do", args(pin=pin)).get("value", 0) == expect, f"get_do {pin}")
        check(result("get_dos", args(pin=0, count=4)) == {"values": [1, 1, 0, 1]}, "get_dos")
        check(result("set_dos", args(pin=0, values=[0, 0, 0, 0])) == {}, "set_dos")
        check(result("get_dos", args(pin=0, count=3)) == {"values": [0, 0, 0]}, "get_dos after set_dos")
        # Analog outputs in hundredths: saturated and truncated.
        for value, expect in ((1.239, 1.23), (-1.239, -1.23), (400.0, 327.67), (-400.0, -327.68), (0.5, 0.5)):
            check(result("set_ao", args(pin=1, value=value)) == {}, f"set_ao {value}")
            got = result("get_ao", args(pin=1)).get("value", 0.0)
            check(abs(got - expect) < 1e-9, f"set_ao {value}: read {got}")
        check(result("get_ai", args(device="FLANGE", pin=0)).get("value", 0.0) == 0.0, "flange analog input")
        check(len(result("get_dis", args(count=5))["values"]) == 5, "get_dis count")
        check(result("set_dio_mode", args(pin=1, mode="OUTPUT")) == {}, "set_dio_mode")
        check(result("get_dio_mode", args(pin=1)) == {"mode": "OUTPUT"}, "get_dio_mode")
        check(result("set_dio_mode", args(pin=1, mode="INPUT")) == {}, "set_dio_mode back")

        # LED styles and the ring, voice and fan.
        style = {"led": {"mode": "WATER", "speed": "FAST", "colors": ["RED", "BLUE"]}, "voice": "BOOTING",
                 "volume": "MID"}
        check(result("save_led_style", args(name="red", data=style)) == {}, "save_led_style")
        check(result("load_led_style", args(name="red")) == style, "load_led_style")
        check(result("load_led_style_list") == {"names": ["red"]}, "load_led_style_list")
        check(result("set_led_style", args(state="IDLE", style=style)) == {}, "set_led_style")
        check(result("get_led_styles")["styles"].get("5") == style, "get_led_styles")
        check(result("set_led", args(mode="OPEN_LED", colors=["GREEN"])) == {}, "set_led")
        check(result("set_voice", args(voice="BOOTING", volume="LOW")) == {}, "set_voice")
        check(result("set_fan", args(mode="OPEN_FAN")) == {}, "set_fan")

        # Bad input: wrong types, oversized and out-of-range values answer errors and change nothing.
        bad = [("set_do", args(pin=65536, value=1), -32001), ("set_do", args(pin="x"), -32602),
               ("set_dos", args(pin=65535, values=[1, 1]), -32001), ("get_dis", args(count=65537), -32001),
               ("get_dos", args(count=4294967295), -32001), ("set_ao", args(pin=-1, value=1), -32602),
               ("set_led", args(colors=["RED"] * 17), -32001), ("set_fan", args(mode=3), -32602),
               ("get_signals", args(key=0, len=4294967295), -32001), ("set_zero", args(pose=[0] * 9), -32001),
               ("read_serial", args(device="/dev/null", len=65537), -32001),
               ("set_virtual_ip", args(ifname="eth0", ip="1.2.3.4 dev lo"), -32001),
               ("wait_signal", args(relation="ALWAYS"), -32602), ("start_task", args(kind=3), -32602)]
        for method, params, code in bad:
            e = error(method, params)
            check(e.get("code") == code, f"{method} {params}: {e}")
        check(result("get_do", args(pin=0)).get("value", 0) == 0, "a refused write switched pin 0")
        check(result("get_dos", args(pin=0, count=4)) == {"values": [0, 0, 0, 0]}, "outputs changed")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


# ---- Button subscription over WebSocket ---------------------------------------------------------------------

async def buttons():
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{WS}/") as raw:
        ws = Ws(raw)
        r = await ws.call("sub_buttons_status")
        sub = r.get("result")
        check(isinstance(sub, int), f"sub_buttons_status: {r}")
        r = await ws.call("enable_button", args(device="FLANGE_BTN", pin=1))
        check(r.get("result") == {}, f"enable_button: {r}")
        # Nobody presses a button of the simulated arm: nothing is sent.
        try:
            n = await ws.note(1.0)
            raise Failed(f"notification without a button event: {n}")
        except asyncio.TimeoutError:
            pass
        r = await ws.call("unsub_buttons_status", [sub])
        check(r.get("result") is True, f"unsub_buttons_status: {r}")
        r = await ws.call("disable_button", args(device="FLANGE_BTN", pin=1))
        check(r.get("result") == {}, f"disable_button: {r}")
        # Over HTTP a subscription is refused.
    e = error("sub_buttons_status")
    check(e.get("code") == -32603, f"subscription over HTTP: {e}")


def case_buttons(root):
    d = start(root)
    try:
        asyncio.run(buttons())
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


# ---- A task's output over WebSocket -------------------------------------------------------------------------

async def task_output():
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{WS}/") as raw:
        ws = Ws(raw)
        r = await ws.call("start_task", args(name="talk", dir="e2e", kind="APP", is_parallel=True, loop_to=1))
        check("result" in r, f"start_task: {r}")
        tid = r["result"]["id"]
        r = await ws.call("sub_task_stdout", args(id=tid))
        check(isinstance(r.get("result"), int), f"sub_task_stdout: {r}")
        out, done, end = "", False, time.monotonic() + 30
        while not done:
            check(time.monotonic() < end, f"no done: true; output so far {out!r}")
            n = await ws.note(30)
            check(n.get("method") == "sub_task_stdout", f"unexpected message {n}")
            item = n["params"]["result"]
            check(item.get("id") == tid, f"notification of another task: {item}")
            out += item.get("stdout", "")
            done = item.get("done", False)
        check(out == "one\ntwo\nthree\n", f"output {out!r}")
        r = await ws.call("get_task_stdout", args(id=tid))
        check(r.get("result", {}).get("stdout") == out and r["result"].get("done"), f"get_task_stdout: {r}")
        r = await ws.call("load_task", args(id=tid))
        check(r.get("result", {}).get("state") == "SUCCESS", f"load_task: {r}")


def case_task(root):
    app = os.path.join(root, "data/user/file/.dir_e2e/.app")
    os.makedirs(app, exist_ok=True)
    prog = os.path.join(app, "talk")
    with open(prog, "w") as f:
        f.write("#!/bin/sh\necho one\nsleep 0.5\necho two\nsleep 0.5\necho three\n")
    os.chmod(prog, 0o755)
    d = start(root)
    try:
        asyncio.run(task_output())
    finally:
        d.kill()


# ---- Modbus devices against a loopback Modbus TCP server ----------------------------------------------------

class ModbusServer:
    """pymodbus's TCP server on 127.0.0.1:`port`, on an event loop of its own thread; addresses count from 0."""

    def __init__(self, port):
        from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
        from pymodbus.server import StartAsyncTcpServer

        def block(values):
            return ModbusSequentialDataBlock(0, list(values))

        self.slave = ModbusSlaveContext(di=block([i % 2 for i in range(100)]), co=block([0] * 100),
                                        hr=block([0] * 100), ir=block(range(100, 200)), zero_mode=True)
        context = ModbusServerContext(slaves=self.slave, single=True)
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def serve():
            server = await StartAsyncTcpServer(context=context, address=("127.0.0.1", port), defer_start=True)
            self.server = server
            ready.set()
            await server.serve_forever()

        def run():
            asyncio.set_event_loop(self.loop)
            try:
                self.loop.run_until_complete(serve())
            except BaseException:  # stopped (cancelled)
                pass

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        check(ready.wait(e2e.NEVER), "the Modbus server did not start")

        def listens():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=e2e.NEVER).close()
                return True
            except OSError:
                return False

        check(e2e.eventually(listens), "the Modbus server does not listen")

    def values(self, fc, address, count):
        return self.slave.getValues(fc, address, count)

    def stop(self):
        self.loop.call_soon_threadsafe(lambda: asyncio.ensure_future(self.server.shutdown()))
        self.thread.join(5)


def case_modbus(root):
    d = start(root)
    server = ModbusServer(1502)
    try:
        check(result("load_modbus", args(name="plc")) == {"kind": "ROBOT", "address": "", "port": 0, "slave_id": 0},
              "an unsaved device")
        plc = {"kind": "MODBUS_TCP", "address": "127.0.0.1", "port": 1502, "slave_id": 1}
        check(result("save_modbus", args(name="plc", data=plc)) == {}, "save_modbus")
        check(result("load_modbus", args(name="plc")) == plc, "load_modbus")
        check(result("save_modbus_register", args(device="plc", name="speed",
                                                  data={"kind": "HOLDING_REGISTER", "address": 10})) == {}, "register")
        check(result("load_modbus_list") == {"names": ["plc"]}, "load_modbus_list")
        check(result("load_modbus_register_list", args(device="plc")) == {"names": ["speed"]}, "register list")
        check(result("set_modbus_timeout", args(device="plc", timeout=1000)) == {}, "set_modbus_timeout")
        check(result("set_modbus_retry", args(device="plc", timeout=1)) == {}, "set_modbus_retry")

        check(result("write_single_register", args(device="plc", pin="speed", value=70000)) == {}, "write register")
        check(server.values(3, 10, 1) == [4464], f"server holds {server.values(3, 10, 1)}")
        check(result("write_multiple_registers", args(device="plc", pin="11", values=[1, 65535])) == {}, "write regs")
        check(result("read_holding_registers", args(device="plc", pin="speed", count=3)) == {"values": [4464, 1, 65535]},
              "read_holding_registers")
        check(result("read_input_registers", args(device="plc", pin="+5", count=2)) == {"values": [105, 106]},
              "read_input_registers")
        check(result("write_single_coil", args(device="plc", pin="3", value=True)) == {}, "write coil")
        check(result("write_multiple_coils", args(device="plc", pin="4", values=[True, False, True])) == {}, "coils")
        check(server.values(1, 3, 4) == [True, True, False, True], f"server coils {server.values(1, 3, 4)}")
        check(result("read_coils", args(device="plc", pin="3", count=4)) == {"values": [True, True, False, True]},
              "read_coils")
        check(result("read_discrete_inputs", args(device="plc", pin="0", count=4)) == {"values": [False, True, False, True]},
              "read_discrete_inputs")

        for method, params, text in (("read_coils", args(device="plc", pin="65536", count=1), "error: none pin"),
                                     ("read_coils", args(device="nothing", pin="1", count=1), "error: none device")):
            e = error(method, params)
            check(e == {"code": -32001, "message": text}, f"{method} {params}: {e}")
        check(error("read_coils", args(device="plc", pin=1, count=1)).get("code") == -32602, "a number as pin")

        # The server gone: the device's requests fail, the daemon goes on.
        server.stop()
        e = error("read_coils", args(device="plc", pin="3", count=1))
        check(e.get("code") == -32001 and e.get("message", "").startswith("io error: "), f"server gone: {e}")
        check(result("hello") == {"data": "hello, "}, "no longer serving")
    finally:
        d.kill()


# ---- Serial ports over a pseudo-terminal pair ---------------------------------------------------------------

def read_master(fd, n, timeout=3):
    import select
    out = b""
    end = time.monotonic() + timeout
    while len(out) < n and time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            out += os.read(fd, n - len(out))
    return out


def case_serial(root):
    needs_root()  # the bind mount below
    if os.environ.get("ORVIK_E2E_MNTNS") != "1":
        # The pseudo-terminal is bind-mounted into the data root's /dev (a pseudo-terminal opens only through its
        # own file system), in a mount namespace of its own, so that nothing outlives the case.
        env = dict(os.environ, ORVIK_E2E_MNTNS="1")
        p = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                            "serial"], env=env)
        if p.returncode == 77:
            sys.exit(77)
        check(p.returncode == 0, f"the case in its mount namespace ended with {p.returncode}")
        return
    master, slave = os.openpty()
    os.makedirs(os.path.join(root, "dev"), exist_ok=True)
    node = os.path.join(root, "dev/ttyE2E")
    open(node, "w").close()
    subprocess.run(["mount", "--bind", os.ttyname(slave), node], check=True)
    d = start(root)
    try:
        port = {"device": "/dev/ttyE2E"}
        check(result("set_serial_timeout", {"args": dict(port, timeout=500)}) == {}, "set_serial_timeout")
        check(result("set_serial_baud_rate", {"args": dict(port, baud_rate=9600)}) == {}, "set_serial_baud_rate")
        check(result("set_serial_parity", {"args": dict(port, parity="Even")}) == {}, "set_serial_parity")
        check(result("write_serial", {"args": dict(port, data=[65, 256, 322])}) == {}, "write_serial")
        got = read_master(master, 3)
        check(got == b"A\x00B", f"the other end got {got!r}")
        os.write(master, b"0123456789")
        reads = []
        check(e2e.eventually(lambda: reads.append(result("read_serial", {"args": dict(port, len=5)}).get("data", []))
                             or reads[-1]), "read_serial never read the bytes written")
        first = reads[-1]
        check(0 < len(first) <= 5, f"read_serial len 5: {first}")
        rest = []
        while len(first) + len(rest) < 10:
            rest += result("read_serial", {"args": port}).get("data", [])
        check(bytes(first + rest) == b"0123456789", f"read {first + rest}")
        t = time.monotonic()
        e = error("read_serial", {"args": dict(port, len=4)})
        check(e == {"code": -32001, "message": "io error: Kind(TimedOut)"}, f"silent port: {e}")
        check(time.monotonic() - t >= 0.4, "the time limit was not waited for")
        for params in (dict(port, len=65537), dict(device="/dev/no-such-port"), dict(device="/etc/passwd")):
            e = error("read_serial", {"args": params})
            check(e.get("code") == -32001, f"read_serial {params}: {e}")
        check(error("write_serial", {"args": dict(port, data=[-1])}).get("code") == -32602, "a negative byte")
    finally:
        d.kill()
        os.close(master)
        os.close(slave)
        subprocess.run(["umount", node])


def main():
    return e2e.main(globals(), prefix="orvikd-io-e2e-")


if __name__ == "__main__":
    sys.exit(main())
