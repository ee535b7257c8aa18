"""End-to-end cases of clients that leave in the middle of a call that waits on a controller command: orvikd in
simulation-only mode under a temporary data root, a slow joint move keeping the waits open, and gRPC (grpcio and a
raw HTTP/2 connection), JSON-RPC (HTTP and WebSocket) and Lua (port 5180) clients that hit their deadline, reset
their connection or are cancelled many at once while they wait. The daemon keeps serving each time.
Usage: leave_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import asyncio
import importlib
import json
import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import grpc_e2e  # noqa: E402
from e2e import Failed, call, check  # noqa: E402
from grpc_e2e import H2, frame  # noqa: E402
from grpc_public1_e2e import Public, powered, result, start  # noqa: E402
from lua_e2e import SINGLE, Client  # noqa: E402

HTTP = 3020
WS = 3030
PRIVATE = 5182


def slow_move():
    """Queues a joint move of joint 1 over 3 rad at 0.05 rad/s (about a minute): a wait for the motion's end stays
    open until the move is stopped. Its motion id."""
    n = len(result("get_kin_data")["actual_joint_pose"])
    target = ([3.0] + [0.0] * 13)[:n]
    r = result("move_joint", [{"pose": {"kind": "JOINT", "joint": {"joint": target}},
                               "param": {"velocity": 0.05, "acc": 1.0}}])
    time.sleep(0.3)
    return r


def reset_close(sock):
    """Closes `sock` with a TCP reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def alive(d, what):
    check(d.proc.poll() is None, f"the daemon ended ({d.proc.returncode}) after {what}:\n{d.output()[-4000:]}")
    check(result("get_robot_state") is not None, f"JSON-RPC not served after {what}")


def stop_and_settle():
    result("stop_move")
    end = time.monotonic() + e2e.NEVER
    while result("get_robot_state").get("state") not in ("IDLE",):
        check(time.monotonic() < end, f"the arm did not stop: {result('get_robot_state')}")
        time.sleep(0.1)


def case_grpc_leave(root):
    """Public Sync and private InitZero / SetButtonConfig calls whose client's deadline passes while they wait,
    whose connection is reset while they wait, and batches of them cancelled all at once."""
    import grpc
    d = start(root)
    try:
        rc = Public(root)
        m = {n: importlib.import_module(f"robotc.{n}_pb2") for n in ("common", "config", "test")}
        powered()
        slow_move()
        sync = rc.ch.unary_unary("/robotc.RobotController/Sync", lambda r: r.SerializeToString(),
                                 rc.cls(rc.desc["Sync"].output_type).FromString)
        empty = rc.req("Sync")

        # The deadline passes during the wait: the call ends with its status, the daemon goes on.
        for k in range(20):
            try:
                sync(empty, timeout=0.05 + 0.02 * k)
                raise Failed("Sync answered while the arm moves")
            except grpc.RpcError as e:
                # The client's deadline, or the daemon's "Timeout expired" when it passes there first.
                check(e.code() in (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.CANCELLED),
                      f"Sync: {e.code()} {e.details()}")
        alive(d, "deadlines during Sync")

        # Many calls waiting, cancelled at once; then a batch left behind by a closed channel.
        futures = [sync.future(empty, timeout=60) for _ in range(64)]
        time.sleep(0.5)
        for f in futures:
            f.cancel()
        for _ in range(3):
            with grpc.insecure_channel("127.0.0.1:5181") as ch:
                s = ch.unary_unary("/robotc.RobotController/Sync", lambda r: r.SerializeToString(), lambda b: b)
                batch = [s.future(empty, timeout=60) for _ in range(30)]
                time.sleep(0.3)
        del batch
        alive(d, "cancelled Sync calls")

        # The connection is reset while calls wait (one and several streams on a connection).
        body = frame(b"")
        for k in range(20):
            c = H2(5181)
            for _ in range(1 + k % 4):
                c.request("/robotc.RobotController/Sync", body)
            time.sleep(0.05 + 0.01 * k)
            reset_close(c.sock)
        alive(d, "resets during Sync")

        # The private calls that wait on a command, with deadlines around the time the command takes, and cancelled
        # in batches; the arm is still moving.
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            zero = ch.unary_unary("/robotc.RobotPrivateController/InitZero", lambda r: r.SerializeToString(),
                                  m["common"].Response.FromString)
            buttons = ch.unary_unary("/robotc.RobotPrivateController/SetButtonConfig",
                                     lambda r: r.SerializeToString(), m["common"].Response.FromString)
            zero_req = m["test"].Zero()
            button_req = m["config"].ButtonConfig(btn_shoulder_0=True, btn_flan_1=False, btn_flan_2=True)
            for k in range(60):
                stub_, req = (zero, zero_req) if k % 2 == 0 else (buttons, button_req)
                try:
                    stub_(req, timeout=0.001 * (1 + k % 30))
                except grpc.RpcError as e:
                    check(e.code() in (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.ABORTED,
                                       grpc.StatusCode.CANCELLED), f"{e.code()} {e.details()}")
            batch = [(zero if k % 2 == 0 else buttons).future(zero_req if k % 2 == 0 else button_req, timeout=30)
                     for k in range(32)]
            time.sleep(0.002)
            for f in batch:
                f.cancel()
        for k in range(20):
            c = H2(PRIVATE)
            c.request("/robotc.RobotPrivateController/SetButtonConfig", frame(button_req.SerializeToString()))
            c.request("/robotc.RobotPrivateController/InitZero", frame(b""))
            time.sleep(0.001 * k)
            reset_close(c.sock)
        alive(d, "private calls left mid-wait")

        # The arm stops: a new Sync answers, so the waits left behind held nothing up.
        stop_and_settle()
        rc("Sync", timeout=e2e.NEVER)
        alive(d, "the end of the move")

        # RobotOTA calls that go away while the image is read (off the connection's thread): a digest that does
        # not match keeps any transfer from starting.
        update = importlib.import_module("robotc.update_pb2")
        image_dir = os.path.join(root, "data", "user", "file")
        os.makedirs(image_dir, exist_ok=True)
        image = os.path.join(image_dir, "image.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(4 << 20))
        result("stop_sys")
        ota_req = update.OtaData(cmd=update.OtaCmd(bootloader_id=8 + 256, target_partition=1),
                                 file=update.OtaFile(file=image, md5="0" * 32))
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            ota = ch.unary_stream("/robotc.RobotPrivateController/RobotOTA", lambda r: r.SerializeToString(),
                                  update.OtaResult.FromString)
            for k in range(40):
                try:
                    list(ota(ota_req, timeout=0.002 * (1 + k % 20)))
                except grpc.RpcError as e:
                    check(e.code() in (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.ABORTED,
                                       grpc.StatusCode.CANCELLED), f"RobotOTA: {e.code()} {e.details()}")
            calls = [ota(ota_req, timeout=30) for _ in range(16)]
            time.sleep(0.005)
            for c in calls:
                c.cancel()
            try:
                # It may wait for the image reads of the calls before it, left or not, on a loaded machine.
                list(ota(ota_req, timeout=e2e.NEVER))
                raise Failed("RobotOTA accepted a digest that does not match")
            except grpc.RpcError as e:
                check(e.code() == grpc.StatusCode.ABORTED and e.details() == "Io(Kind(InvalidData))",
                      f"RobotOTA: {e.code()} {e.details()}")
        alive(d, "RobotOTA calls left while the image was read")
    finally:
        d.kill()


async def ws_leave(port, request, hold, reset=False):
    """Sends `request` over a WebSocket connection and drops the connection `hold` seconds later, unanswered (with
    a TCP reset when `reset`)."""
    import websockets
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/")
    await ws.send(json.dumps(request))
    await asyncio.sleep(hold)
    if reset:
        ws.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    ws.transport.abort()


def served_at_once(what):
    """A new HTTP and a new WebSocket client are answered straight away on both JSON-RPC ports (no 429)."""
    for port in (HTTP, WS):
        r = e2e.post(port, '{"jsonrpc":"2.0","id":1,"method":"get_robot_state"}', timeout=5)
        check(r is not None and r[0] == 200, f"port {port} after {what}: {r}")
        reply = asyncio.run(e2e.ws_call(port, {"jsonrpc": "2.0", "id": 2, "method": "get_robot_state"}))
        check("result" in reply, f"port {port} over WebSocket after {what}: {reply}")


def case_jsonrpc_leave(root):
    """wait_move calls whose client goes away while the move runs: WebSocket connections aborted one by one and
    many at once, HTTP connections reset. Then more clients than either port has places vanish in the middle of
    a wait_task that never ends: each connection gives its place back at once, and new clients are served."""
    d = start(root)
    d.wait_line("Lua Server listening: 5180")
    try:
        powered()
        # A task that waits for an answer until it is cancelled.
        prompt = Client(SINGLE)
        time.sleep(0.2)
        prompt.send("program_begin(1)\nprint('id', get_task_id())\nprint('asked', confirm('go on?'))\nprogram_end")
        tid = int(re.search(r"id\t(\d+)\t", prompt.wait("id\t")).group(1))
        mid = slow_move()
        index = mid if isinstance(mid, dict) else {"id": mid}
        request = {"jsonrpc": "2.0", "id": 7, "method": "wait_move", "params": [index]}
        for k in range(12):
            asyncio.run(ws_leave(HTTP, request, 0.02 + 0.02 * k, reset=k % 2 == 1))
        alive(d, "WebSocket clients leaving wait_move")

        async def many(port, count, req):
            await asyncio.gather(*(ws_leave(port, req, 0.3, reset=k % 2 == 0) for k in range(count)))
        asyncio.run(many(HTTP, 48, request))
        alive(d, "48 WebSocket clients leaving wait_move at once")

        def http_leave(req, count):
            body = json.dumps(req).encode()
            for k in range(count):
                s = socket.create_connection(("127.0.0.1", HTTP), timeout=5)
                s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                          + str(len(body)).encode() + b"\r\n\r\n" + body)
                time.sleep(0.02 + 0.001 * k)
                reset_close(s)
        http_leave(request, 20)
        alive(d, "HTTP clients reset during wait_move")

        # A connection whose peer has gone gives its place back at once, its calls cancelled: more clients than
        # places vanish in the middle of their wait (in groups, so that no more than a group is open at once).
        endless = {"jsonrpc": "2.0", "id": 8, "method": "wait_task", "params": [{"id": tid}]}
        for port, count in ((HTTP, 110), (WS, 130)):
            for _ in range(-(-count // 22)):
                asyncio.run(many(port, 22, endless))
            served_at_once(f"{count} WebSocket clients vanished on port {port} during wait_task")
        http_leave(endless, 110)
        served_at_once("110 HTTP clients reset during wait_task")

        # Waits hold no room a stop needs: with 270 wait_move calls of clients still connected (more than the
        # controller keeps pending commands) and the waits of the clients gone above, a stop is still answered.
        async def live_waits_then_stop():
            import websockets
            conns = [await websockets.connect(f"ws://127.0.0.1:{WS}/") for _ in range(9)]
            try:
                for ws in conns:
                    for k in range(30):
                        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 100 + k, "method": "wait_move",
                                                  "params": [index]}))
                await asyncio.sleep(0.5)
                return await asyncio.to_thread(call, HTTP, "stop_move")
            finally:
                for ws in conns:
                    ws.transport.abort()
        r = asyncio.run(live_waits_then_stop())
        check(r.get("result") == {}, f"stop_move with 270 waits pending: {r}")
        check(call(HTTP, "cancel_task", [{"id": tid}]).get("result") == {}, "cancel_task")
        reset_close(prompt.sock)
        stop_and_settle()
        r = call(HTTP, "wait_move", [index])
        check("error" not in r, f"wait_move after the stop: {r}")
        alive(d, "the end of the move")
    finally:
        d.kill()


def case_lua_leave(root):
    """A program on the single-VM port waiting for the end of a move: its task is cancelled while it waits, or its
    client resets the connection; a program waiting in confirm is cancelled, and the next answer is nobody's."""
    import grpc
    d = start(root)
    d.wait_line("Lua Server listening: 5180")
    try:
        powered()
        grpc_e2e.generated(root)
        io = importlib.import_module("robotc.io_pb2")
        common = importlib.import_module("robotc.common_pb2")
        n = len(result("get_kin_data")["actual_joint_pose"])
        target = "{" + ", ".join(f"j{i + 1} = {3.0 if i == 0 else 0.0}" for i in range(n)) + "}"

        def task_id(client):
            return int(re.search(r"id\t(\d+)\t", client.wait("id\t")).group(1))

        def state(tid):
            return call(HTTP, "load_task", [{"id": tid}])["result"]["state"]

        def ended(tid, states=("INTERRUPT", "SUCCESS", "FAIL")):
            end = time.monotonic() + e2e.NEVER
            while state(tid) not in states:
                check(time.monotonic() < end, f"task {tid} did not end: {call(HTTP, 'load_task', [{'id': tid}])}")
                time.sleep(0.05)

        def cancel(tid):
            r = call(HTTP, "cancel_task", [{"id": tid}])
            check(r.get("result") == {}, f"cancel_task: {r}")
            # The cancel stops the arm, which may end the wait (and the program) before the task hears of it.
            ended(tid, ("INTERRUPT", "SUCCESS"))

        # The task is cancelled while it waits (even passes), or its client goes away while it waits (odd passes:
        # the server stops the arm, the task runs out).
        for k in range(8):
            a = Client(SINGLE)
            time.sleep(0.2)
            a.send(f"program_begin(1)\nprint('id', get_task_id())\nmovej({target}, 0.05, 1)\n"
                   "print('moving')\nwait_move()\nprint('arrived')\nprogram_end")
            tid = task_id(a)
            a.wait("moving")
            time.sleep(0.05 * k)
            if k % 2 == 0:
                cancel(tid)
            reset_close(a.sock)
            ended(tid)
            stop_and_settle()
            alive(d, "a Lua task cancelled in wait_move")

        # A prompt of a stopped task takes no answer: it is logged as unknown.
        a = Client(SINGLE)
        time.sleep(0.2)
        a.send("program_begin(1)\nprint('id', get_task_id())\nprint('asked', confirm('go on?'))\nprogram_end")
        tid = task_id(a)
        time.sleep(0.3)
        reset_close(a.sock)
        cancel(tid)
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            answer = ch.unary_unary("/robotc.RobotPrivateController/ConfirmCallback", lambda r: r.SerializeToString(),
                                    common.Response.FromString)
            answer(io.ConfirmInput(input="ok"), timeout=10)
        d.wait_line("unknown user_input: ok")
        b = Client(SINGLE)
        time.sleep(0.2)
        b.send('print("alive")')
        b.wait("alive\t\n")
        alive(d, "the cancelled prompt")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-leave-e2e-")


if __name__ == "__main__":
    sys.exit(main())
