"""End-to-end cases of acknowledged changes reaching the disk: a restore or wipe whose client leaves while the
stores' writers are stopped (HTTP reset, WebSocket closed normally) lets them write again when its restart fails
(the "reboot" stand-in of restart_e2e.py, which exits 1), and the changes acknowledged until the very end of a
SIGINT's grace period are on disk at the next start.
Usage: data_e2e.py <case>; exit status as e2e.py."""
import asyncio
import http.client
import json
import os
import signal
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import GRACE, call, check, needs_root  # noqa: E402
from restart_e2e import HTTP, result, stand_in_reboot, start, wait_until  # noqa: E402

STOPPED = "store writers stopped"
FILES = 8000  # in the user file root: wiping or restoring them keeps the call busy after the writers stopped


def count(d, text):
    with d.cond:
        return sum(text in line for line in d.lines)


def fill_files(root):
    base = os.path.join(root, "data", "user", "file", "many")
    for n in range(FILES):
        sub = os.path.join(base, str(n // 1000))
        if n % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, str(n)), "w") as f:
            f.write("x")


def reset_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def http_leave(request):
    """Sends `request` over HTTP; the returned function resets the connection."""
    body = json.dumps(request).encode()
    s = socket.create_connection(("127.0.0.1", HTTP), timeout=5)
    s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
              + str(len(body)).encode() + b"\r\n\r\n" + body)
    return lambda: reset_close(s)


async def ws_close_when(request, ready):
    """Sends `request` over a WebSocket connection and, once `ready()` holds, closes it normally (close frame)
    without waiting for the answer."""
    import websockets
    ws = await websockets.connect(f"ws://127.0.0.1:{HTTP}/", close_timeout=2)
    await ws.send(json.dumps(request))
    end = time.monotonic() + 30
    while not ready():
        check(time.monotonic() < end, "the call never stopped the writers")
        await asyncio.sleep(0.005)
    await ws.close()


def case_store_writers_left_running(root):
    """clean and restore whose client leaves once the writers are stopped: the call still runs to its end (the
    files are wiped or restored, the stand-in is run), the failed restart lets the writers write again, and a
    change made afterwards is on disk and read back after a restart."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env = {"PATH": stand_in_reboot(root)}
    calls_file = os.path.join(root, "reboot-calls")
    fill_files(root)
    many = os.path.join(root, "data", "user", "file", "many")
    d = start(root, env)
    keys = []
    try:
        began = time.monotonic()
        r = e2e.post(HTTP, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "backup",
                                       "params": {"args": {"file": "f.zip", "option": {"file": True}}}}), 300)
        print(f"backup of {FILES} files: {time.monotonic() - began:.1f} s")
        check(r is not None and json.loads(r[1]).get("result") == {}, f"backup: {r}")
        clean = {"jsonrpc": "2.0", "id": 1, "method": "clean", "params": {"args": {"file": True}}}
        restore = {"jsonrpc": "2.0", "id": 2, "method": "restore",
                   "params": {"args": {"file": "f.zip", "option": {"file": True}}}}
        for n, (name, request, how) in enumerate((("clean", clean, "http"), ("restore", restore, "http"),
                                                  ("clean", clean, "ws")), 1):
            what = f"{name} left over {how}"
            stops = count(d, STOPPED)
            failed = count(d, f"ERROR jsonrpc_server::backup - {name}: the restart failed")
            ready = lambda: count(d, STOPPED) > stops  # noqa: E731
            if how == "http":
                leave = http_leave(request)
                end = time.monotonic() + 30
                while not ready():
                    check(time.monotonic() < end, f"{what}: the writers were never stopped")
                    time.sleep(0.005)
                leave()
            else:
                asyncio.run(ws_close_when(request, ready))
            # The call goes on to its end: the stand-in is run, and its failure lets the writers write again.
            wait_until(lambda: os.path.exists(calls_file) and open(calls_file).read().count("called") == n,
                       f"{what}: no restart was tried\n{d.output()}", 60)
            d.wait_line(f"{name}: the restart failed", 10)
            wait_until(lambda: count(d, f"ERROR jsonrpc_server::backup - {name}: the restart failed") > failed,
                       f"{what}: the failed restart was not logged", 10)
            restored = os.path.isdir(many) and sum(len(fs) for _, _, fs in os.walk(many)) == FILES
            check(restored == (name == "restore"), f"{what}: the files were not {name}ed to the end")
            key = f"after_{n}_{name}_{how}"
            check(result("set_item", {"args": {"key": key, "value": "kept"}}) == {}, f"set_item {key}")
            wait_until(lambda: os.path.exists(e2e.store_path(root, "/data/user/db", f"data_{key}")),
                       f"{what}: the item set afterwards is not written", 10)
            keys.append(key)
    finally:
        d.kill()
    d = start(root, env)
    try:
        for key in keys:
            got = result("get_item", {"args": {"key": key}})
            check(got.get("value") == "kept", f"{key} after the restart: {got}")
    finally:
        d.kill()


def case_writes_before_exit(root):
    """set_item calls answered until the very end of SIGINT's grace period: every acknowledged one is read back
    after the restart."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = start(root)
    acked = []
    try:
        t = time.monotonic()
        d.proc.send_signal(signal.SIGINT)
        time.sleep(GRACE - 1.5)
        conn = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=5)
        n = 0
        while True:
            key = f"late_{n}"
            body = json.dumps({"jsonrpc": "2.0", "id": n, "method": "set_item",
                               "params": {"args": {"key": key, "value": str(n)}}})
            try:
                conn.request("POST", "/", body, {"Content-Type": "application/json"})
                reply = json.loads(conn.getresponse().read())
            except (OSError, http.client.HTTPException, ValueError):
                break
            check(reply.get("result") == {}, f"set_item {key}: {reply}")
            acked.append((key, str(n)))
            n += 1
        code = d.wait_exit(GRACE + 10)
        took = time.monotonic() - t
        check(code == 2, f"status {code} after SIGINT:\n{d.output()}")
        check(GRACE - 0.5 <= took <= GRACE + 6, f"ended {took:.1f} s after SIGINT")
        check(len(acked) >= 20, f"only {len(acked)} set_item calls were answered in the last 1.5 s")
    finally:
        d.kill()
    output = d.output()
    d = start(root)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=5)
        lost = []
        for n, (key, value) in enumerate(acked):
            body = json.dumps({"jsonrpc": "2.0", "id": n, "method": "get_item", "params": {"args": {"key": key}}})
            conn.request("POST", "/", body, {"Content-Type": "application/json"})
            if json.loads(conn.getresponse().read()).get("result", {}).get("value") != value:
                lost.append(key)
        check(not lost, f"{len(lost)} of {len(acked)} acknowledged items lost: {lost[:10]}...\n"
                        + "\n".join(output.splitlines()[-15:]))
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-data-"))
