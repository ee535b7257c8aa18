"""End-to-end cases of acknowledged changes reaching the disk: a restore or wipe whose client leaves while the
stores' writers are stopped (HTTP reset, WebSocket closed normally) lets them write again when its restart fails
(the "reboot" stand-in of restart_e2e.py, which exits 1); the changes acknowledged until the very end of a
SIGINT's grace period are on disk at the next start; WebSocket writers that keep 16 set_item calls in flight,
faster than the disk writes files, lose none of the acknowledged ones at a SIGINT, SIGTERM or SIGQUIT exit, which
still ends within the grace period and the final write's limit; while a restore or wipe holds the stores, a
change is refused, not acknowledged; on a data root that another program fills, store writes are refused with the
system's reason rather than acknowledged and lost, and a restart after the space is freed has every acknowledged
change and none of the refused ones, and the changes acknowledged as it filled, before any write failed, are kept
through a SIGTERM with the disk still full; item keys of every length the API takes are kept across a restart; and while
the disk takes no store writes (stall_disk.cpp, preloaded), a flood of store writes waits for room without holding
the threads another client's stop and state read need, a task's record waits for room without holding the task
table's lock that a stop and the task list need, a task's record refused then is written once the disk takes
writes again and is there after a restart, Lua programs run and print while their files wait for the disk, a flood of 1 MiB values holds no more memory than the stores'
bound allows, and a disk that stalls after SIGINT neither keeps a port accepting during the final write nor the
process alive beyond its limit.
Usage: data_e2e.py <case>; exit status as e2e.py."""
import asyncio
import errno
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import GRACE, call, check, needs_root  # noqa: E402
from restart_e2e import HTTP, result, stand_in_reboot, start, wait_until  # noqa: E402

FILES = 8000  # in the user file root: wiping or restoring them keeps the call busy after the writers stopped


def count(d, text):
    with d.cond:
        return sum(text in line for line in d.lines)


def stores_held():
    """True while a restore or a wipe holds the stores (their writers stopped): a change is refused in the
    restore's words. A change made before is taken, under a key of its own."""
    r = call(HTTP, "set_item", {"args": {"key": "probe_held", "value": "x"}})
    return REFUSED in r.get("error", {}).get("message", "")


# The daemon's words when its final write ran out its limit: the exit's own, or the stores' with what they left.
STALLED = ("the final flush did not end", "the stores' final write did not finish")


def stalled(output):
    return any(words in output for words in STALLED)


def terminated_losing_nothing(d):
    """SIGTERM to the daemon `d`: it ends with SIGTERM's status, and its final write said it lost nothing."""
    d.proc.send_signal(signal.SIGTERM)
    code = d.wait_exit(GRACE + NEVER)
    check(code == signal.SIGTERM, f"status {code} after SIGTERM:\n{d.output()[-3000:]}")
    check(not stalled(d.output()), f"the exit lost changes:\n{d.output()[-3000:]}")


ATTEMPTS = 3


class FinalWriteStalled(Exception):
    """The final write ran out its whole limit (the daemon said so) and what it had not written was lost: the
    disk's pace on a busy machine, not a broken promise."""


def again_when_the_disk_stalls(case, root):
    """Runs `case(root)` up to ATTEMPTS times, each in a fresh data root, while its only fault was a final write
    that ran out its limit; every other failure, and a stall in every attempt, fails the case."""
    for attempt in range(1, ATTEMPTS + 1):
        fresh = os.path.join(root, f"attempt{attempt}")
        os.makedirs(fresh)
        try:
            return case(fresh)
        except FinalWriteStalled as e:
            print(f"attempt {attempt}: {e}")
    raise e2e.Failed(f"the final write ran out its limit in each of {ATTEMPTS} attempts")


def fill_files(root, files=FILES):
    """`files` user files holding "x", in directories of a thousand."""
    base = os.path.join(root, "data", "user", "file", "many")
    for n in range(files):
        sub = os.path.join(base, str(n // 1000))
        if n % 1000 == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, str(n)), "w") as f:
            f.write("x")


def reset_close(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def http_send(request):
    """Sends `request` over HTTP without waiting for the answer; the connection."""
    body = json.dumps(request).encode()
    s = socket.create_connection(("127.0.0.1", HTTP), timeout=NEVER)
    s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
              + str(len(body)).encode() + b"\r\n\r\n" + body)
    return s


def http_leave(request):
    """Sends `request` over HTTP; the returned function resets the connection."""
    s = http_send(request)
    return lambda: reset_close(s)


async def ws_close_when(request, ready):
    """Sends `request` over a WebSocket connection and, once `ready()` holds, closes it normally (close frame)
    without waiting for the answer."""
    import websockets
    ws = await websockets.connect(f"ws://127.0.0.1:{HTTP}/", close_timeout=2, open_timeout=NEVER)
    await ws.send(json.dumps(request))
    end = time.monotonic() + NEVER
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
                                       "params": {"args": {"file": "f.zip", "option": {"file": True}}}}), 900)
        print(f"backup of {FILES} files: {time.monotonic() - began:.1f} s")
        check(r is not None and json.loads(r[1]).get("result") == {}, f"backup: {r}")
        clean = {"jsonrpc": "2.0", "id": 1, "method": "clean", "params": {"args": {"file": True}}}
        restore = {"jsonrpc": "2.0", "id": 2, "method": "restore",
                   "params": {"args": {"file": "f.zip", "option": {"file": True}}}}
        for n, (name, request, how) in enumerate((("clean", clean, "http"), ("restore", restore, "http"),
                                                  ("clean", clean, "ws")), 1):
            what = f"{name} left over {how}"
            failed = count(d, f"ERROR velmar::cmd::backup - {name}: the restart failed")
            ready = stores_held
            if how == "http":
                leave = http_leave(request)
                end = time.monotonic() + NEVER
                while not ready():
                    check(time.monotonic() < end, f"{what}: the writers were never stopped")
                    time.sleep(0.005)
                leave()
            else:
                asyncio.run(ws_close_when(request, ready))
            # The call goes on to its end: the stand-in is run, and its failure lets the writers write again.
            wait_until(lambda: os.path.exists(calls_file) and open(calls_file).read().count("called") == n,
                       f"{what}: no restart was tried\n{d.output()}", NEVER)
            d.wait_line(f"{name}: the restart failed", NEVER)
            wait_until(lambda: count(d, f"ERROR velmar::cmd::backup - {name}: the restart failed") > failed,
                       f"{what}: the failed restart was not logged", NEVER)
            restored = os.path.isdir(many) and sum(len(fs) for _, _, fs in os.walk(many)) == FILES
            check(restored == (name == "restore"), f"{what}: the files were not {name}ed to the end")
            key = f"after_{n}_{name}_{how}"
            check(result("set_item", {"args": {"key": key, "value": "kept"}}) == {}, f"set_item {key}")
            wait_until(lambda: os.path.exists(e2e.store_path(root, "/data/user/db", f"data_{key}")),
                       f"{what}: the item set afterwards is not written", NEVER)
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
    again_when_the_disk_stalls(writes_before_exit, root)


def writes_before_exit(root):
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = start(root)
    acked = []
    try:
        t = time.monotonic()
        d.proc.send_signal(signal.SIGINT)
        # From the moment the daemon says it exits to the end: a call every 10 ms, which keeps their number small.
        check(e2e.eventually(lambda: exiting_answer() == '{"exiting":true}'), "the daemon never said it was exiting")
        conn = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=NEVER)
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
            answered = time.monotonic()
            n += 1
            time.sleep(0.01)
        code = d.wait_exit(GRACE + NEVER)
        took = time.monotonic() - t
        check(code == 2, f"status {code} after SIGINT:\n{d.output()}")
        # The daemon's promise: the end at the grace period, its final steps within their limit.
        check(GRACE - 0.5 <= took <= GRACE + FINAL_LIMIT + e2e.LOAD_MARGIN, f"ended {took:.1f} s after SIGINT")
        # How many depends on the machine's speed; every one until the connection ended was answered.
        check(acked, "no set_item call was answered during the grace period")
        print(f"{len(acked)} set_item calls answered during the grace period, the last {answered - t:.2f} s after "
              f"the signal")
    finally:
        d.kill()
    output = d.output()
    d = start(root)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=NEVER)
        lost = []
        for n, (key, value) in enumerate(acked):
            body = json.dumps({"jsonrpc": "2.0", "id": n, "method": "get_item", "params": {"args": {"key": key}}})
            conn.request("POST", "/", body, {"Content-Type": "application/json"})
            if json.loads(conn.getresponse().read()).get("result", {}).get("value") != value:
                lost.append(key)
        if lost and stalled(output):
            raise FinalWriteStalled(f"{len(lost)} of {len(acked)} acknowledged items lost")
        check(not lost, f"{len(lost)} of {len(acked)} acknowledged items lost: {lost[:10]}...\n"
                        + "\n".join(output.splitlines()[-15:]))
    finally:
        d.kill()


IN_FLIGHT = 16
WRITERS = 2
VALUE = 200  # bytes of each value
FINAL_LIMIT = 1.0  # the final write's limit (will_exit::kFinalFlushLimit), seconds
FINAL_BOUND = 20.0  # its bound when it stays for what is still being written (will_exit::kFinalWriteBound), seconds
NEVER = 120  # a deadline that means "never"


async def acknowledged(acked, also=lambda: True):
    """Waits (in the event loop the writers run in) until a change is acknowledged and `also()` holds."""
    end = time.monotonic() + NEVER
    while not (acked and also()):
        check(time.monotonic() < end, "no set_item call was acknowledged")
        await asyncio.sleep(0.01)


async def pipelined_writer(c, acked, refused, stop_at):
    """Keeps IN_FLIGHT set_item calls in flight on one WebSocket connection until `stop_at()` holds or the daemon
    goes away; every call answered with a result is added to `acked` as (key, value)."""
    import websockets
    try:
        ws = await websockets.connect(f"ws://127.0.0.1:{HTTP}/", max_size=None, close_timeout=1,
                                      open_timeout=NEVER)
    except OSError:
        return
    sent = {}
    n = 0
    window = asyncio.Semaphore(IN_FLIGHT)

    async def send():
        nonlocal n
        while not stop_at():
            await window.acquire()
            key = f"w{c}_{n}"
            value = f"{n:08d}".ljust(VALUE, "v")
            sent[n] = (key, value)
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": n, "method": "set_item",
                                      "params": {"args": {"key": key, "value": value}}}))
            n += 1

    async def receive():
        async for message in ws:
            reply = json.loads(message)
            kv = sent.pop(reply.get("id"), None)
            if kv is None:
                continue
            if reply.get("result") == {}:
                acked.append(kv)
            else:
                refused.append(reply)
            window.release()

    sender = asyncio.ensure_future(send())
    try:
        await receive()
    except (websockets.exceptions.ConnectionClosed, OSError):
        pass
    finally:
        sender.cancel()
        try:
            await sender
        except (asyncio.CancelledError, websockets.exceptions.ConnectionClosed, OSError):
            pass


def lost_of(acked):
    """The keys of `acked` ((key, value) pairs the writers' set_item calls had acknowledged) whose value the
    running daemon does not hold, read back by prefix."""
    present = {}
    for c in range(WRITERS):
        for first in "0123456789":
            for item in result("get_items", {"args": {"prefix": f"w{c}_{first}"}}).get("items", []):
                present[item["key"]] = item.get("value", "")
    return [key for key, value in acked if present.get(key) != value]


def none_lost(root, acked):
    """Starts the daemon again on `root`: every change of `acked` is read back."""
    d = start(root)
    try:
        lost = lost_of(acked)
        print(f"{len(acked) - len(lost)} of {len(acked)} acknowledged changes read back after the restart")
        check(not lost, f"{len(lost)} of {len(acked)} acknowledged set_item changes lost, e.g. {lost[:5]}")
    finally:
        d.kill()


def acked_writes_survive(root, sig, status):
    """WebSocket writers keep IN_FLIGHT set_item calls each in flight, then `sig` arrives and they go on until the
    process ends: every acknowledged change is read back after a restart on the same data root, and the process
    ends within the grace period and the final write's limit."""
    needs_root()
    again_when_the_disk_stalls(lambda fresh: acked_writes_once(fresh, sig, status), root)


def acked_writes_once(root, sig, status):
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = start(root)
    acked = []
    refused = []
    try:
        signalled = []

        async def run():
            loop = asyncio.get_running_loop()
            writers = [asyncio.ensure_future(pipelined_writer(c, acked, refused, lambda: False))
                       for c in range(WRITERS)]
            await asyncio.sleep(3)  # the backlog fills well before the signal
            signalled.append(time.monotonic())
            d.proc.send_signal(sig)
            # The writers go on until the process ends (the servers answer through the grace period).
            await asyncio.wait(writers, timeout=GRACE + NEVER)
            await loop.run_in_executor(None, d.wait_exit, NEVER)

        asyncio.run(run())
        took = time.monotonic() - signalled[0]
        code = d.proc.returncode
        output = d.output()
        check(code == status, f"status {code} after signal {sig}:\n{output[-3000:]}")
        print(f"{len(acked)} set_item calls acknowledged, {len(refused)} refused; the process ended "
              f"{took:.2f} s after the signal")
        # A final write still under way at the end of the grace (a busy machine's disk) keeps the process, and
        # says so, up to its bound.
        final = FINAL_BOUND if "the process stays until they are" in output else FINAL_LIMIT
        check(took <= GRACE + final + e2e.LOAD_MARGIN, f"ended {took:.1f} s after the signal")
        check(len(acked) > 0, "no set_item call was answered")
        check(not refused, f"{len(refused)} set_item calls refused, e.g. {refused[:3]}")
        if stalled(output):
            raise FinalWriteStalled("the final write did not end within its limit:\n"
                                    + "\n".join(output.splitlines()[-15:]))
    finally:
        d.kill()
    none_lost(root, acked)


def case_acked_writes_sigint(root):
    acked_writes_survive(root, signal.SIGINT, 2)


def case_acked_writes_sigterm(root):
    acked_writes_survive(root, signal.SIGTERM, 15)


def case_acked_writes_sigquit(root):
    acked_writes_survive(root, signal.SIGQUIT, 3)


# The stores' refusal while they cannot write to a full disk.
NO_SPACE = "the stores cannot write to the disk (No space left on device): try again once they can"
DISK = 32 * 1024 * 1024  # the data root's tmpfs of the full-disk cases: room for the stores' reserve of 16 MiB and more
LEFT = 256 * 1024  # what another program leaves of it
ITEM = 10 * 1024  # characters of each set_item value there
TCP = {"args": {"position": {"x": 0, "y": 0, "z": 0.125}}}


RESERVE = 16 * 1024 * 1024  # the daemon's reserve of room on the stores' disk, /data/orvikd.reserve


def fill(path, leave=0):
    """Writes the file `path` until its file system has `leave` bytes left; with `leave` 0, until it takes no more.
    The daemon may write beside it meanwhile: whoever took the last block, the disk is full once a write is refused
    and no block is free. Once the stores' reserve was given back, the daemon tries to make it again every 300 ms,
    which holds free blocks for a moment and gives them back: a refusal met then is no full disk, nor is a look at
    the free blocks then (the reserve file, in the same directory, holds part of its size meanwhile)."""
    chunk = b"f" * (1 << 20)
    if leave == 0:
        reserve = os.path.join(os.path.dirname(path), "orvikd.reserve")

        def reserve_under_way():
            try:
                return 0 < os.stat(reserve).st_blocks * 512 < RESERVE
            except FileNotFoundError:
                return False

        end = time.monotonic() + NEVER
        with open(path, "wb", buffering=0) as f:
            while True:
                check(time.monotonic() < end, f"{path}: the disk never stayed full")
                try:
                    while f.write(chunk):
                        pass
                except OSError as e:
                    if e.errno != errno.ENOSPC:
                        raise
                if not reserve_under_way() and os.statvfs(os.path.dirname(path)).f_bavail == 0 \
                        and not reserve_under_way():
                    return
    st = os.statvfs(os.path.dirname(path))
    left = st.f_bavail * st.f_frsize - leave
    check(left > 0, f"only {st.f_bavail * st.f_frsize} bytes free")
    with open(path, "wb") as f:
        while left > 0:
            left -= f.write(chunk[:min(left, len(chunk))])


async def writer_until_refused(c, acked, refused):
    """Keeps IN_FLIGHT set_item calls of ITEM characters in flight on one WebSocket connection until a call is
    refused (by this writer or another) or NEVER has passed, then collects the answers of the calls in flight:
    (key, value) of each acknowledged call in `acked`, (key, error) of each refused one in `refused`."""
    import websockets
    ws = await websockets.connect(f"ws://127.0.0.1:{HTTP}/", max_size=None, close_timeout=1, open_timeout=NEVER)
    end = time.monotonic() + NEVER
    sent = {}
    n = 0
    try:
        while sent or (not refused and time.monotonic() < end):
            while len(sent) < IN_FLIGHT and not refused and time.monotonic() < end:
                key = f"w{c}_{n}"
                sent[n] = (key, f"{n:08d}".ljust(ITEM, "v"))
                await ws.send(json.dumps({"jsonrpc": "2.0", "id": n, "method": "set_item",
                                          "params": {"args": {"key": key, "value": sent[n][1]}}}))
                n += 1
            reply = json.loads(await asyncio.wait_for(ws.recv(), NEVER))
            key, value = sent.pop(reply.get("id"))
            if reply.get("result") == {}:
                acked.append((key, value))
            else:
                refused.append((key, reply.get("error", {})))
    finally:
        await ws.close()


def case_disk_full(root):
    """The data root on a small tmpfs (in a mount namespace of the case's own) that another program fills, leaving
    256 KiB: WebSocket writers keeping 16 set_item calls of 10 KiB each in flight are refused once the stores
    cannot write, with the system's reason, and so are the settings (set_kin_factor, set_tcp, set_auto), instead
    of being answered and lost; once the space is freed, changes are taken again, and after a SIGTERM and a
    restart every acknowledged change is there, none of the refused ones, and the settings stored before."""
    needs_root()
    if in_mount_namespace("disk_full"):
        return
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    data = small_disk(root)
    filler = os.path.join(data, "filler")
    factor = e2e.store_path(root, "/data/user/cfg", "kinematic/velocity_factor")
    acked = []
    refused = []
    try:
        d = start(root)
        try:
            check(result("set_item", {"args": {"key": "before", "value": "kept"}}) == {}, "set_item before")
            check(result("set_kin_factor", {"args": {"speed_factor": 50}}) == {}, "set_kin_factor before")
            e2e.wait_file(factor, "50")
            fill(filler, LEFT)

            async def run():
                await asyncio.gather(*(writer_until_refused(c, acked, refused) for c in range(WRITERS)))

            asyncio.run(run())
            print(f"{len(acked)} set_item calls acknowledged and {len(refused)} refused on the full disk")
            check(refused, f"{len(acked)} set_item calls of {ITEM} bytes acknowledged on a full disk, none refused")
            odd = [(k, e) for k, e in refused if e.get("code") != -32001 or NO_SPACE not in e.get("message", "")]
            check(not odd, f"refused without the stores' reason: {odd[:3]}")
            for method, params in (("set_kin_factor", {"args": {"speed_factor": 37}}), ("set_tcp", TCP),
                                   ("set_auto", {"args": {"name": "INIT_CLAW", "value": True}})):
                err = call(HTTP, method, params).get("error", {})
                check(err.get("code") == -32001 and NO_SPACE in err.get("message", ""),
                      f"{method} on the full disk: {err}")
            check(not os.path.exists(e2e.store_path(root, "/data/user/db", "data_" + refused[0][0])),
                  "a refused change was written")
            os.remove(filler)
            # Taken again once a pass of the writer that could not write has succeeded.
            check(e2e.eventually(lambda: call(HTTP, "set_item", {"args": {"key": "after", "value": "x"}}).get(
                "result") == {}), "set_item refused after the space was freed")
            d.proc.send_signal(signal.SIGTERM)
            code = d.wait_exit(GRACE + NEVER)
            check(code == signal.SIGTERM, f"status {code} after SIGTERM:\n{d.output()[-3000:]}")
        finally:
            d.kill()
        d = start(root)
        try:
            lost = lost_of(acked)
            kept = {k for k, _ in refused} & {item["key"] for c in range(WRITERS)
                                                  for item in result("get_items", {"args": {"prefix": f"w{c}_"}})
                                                  .get("items", [])}
            print(f"after the restart: {len(acked) - len(lost)} of {len(acked)} acknowledged changes read back, "
                  f"{len(kept)} of {len(refused)} refused ones")
            check(not lost, f"{len(lost)} of {len(acked)} acknowledged changes lost, e.g. {lost[:5]}")
            check(not kept, f"refused changes were stored: {sorted(kept)[:5]}")
            check(result("get_item", {"args": {"key": "before"}}).get("value") == "kept", "the item set before")
            check(result("get_item", {"args": {"key": "after"}}).get("value") == "x", "the item set after")
            check(result("get_kin_factor").get("speed_factor") == 50, "the speed factor stored before")
            check(result("get_auto", {"args": {"name": "INIT_CLAW"}}).get("value") is not True,
                  "a refused start-up flag was stored")
        finally:
            d.kill()
    finally:
        subprocess.run(["umount", "-l", data])


def small_disk(root, size=DISK):
    """Mounts a tmpfs of `size` bytes as the data root (in the case's own mount namespace, in_mount_namespace: it
    goes with it; the case unmounts it); its path."""
    data = os.path.join(root, "data")
    os.makedirs(data)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", data], check=True)
    return data


def in_mount_namespace(case):
    """Runs `case` of the script run (this one or another that imports this) again in a mount namespace of its
    own (so that its mounts go with it); False when this is that run."""
    if os.environ.get("ORVIK_E2E_MNTNS") == "1":
        return False
    p = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(sys.argv[0]),
                        case], env=dict(os.environ, ORVIK_E2E_MNTNS="1"))
    if p.returncode == 77:
        sys.exit(77)
    check(p.returncode == 0, f"the case in its mount namespace ended with {p.returncode}")
    return True


def case_disk_fills_after_ack(root):
    """The data root's tmpfs filled to the last byte by another program while the daemon is idle: the first change
    after it (no store write has failed yet) is acknowledged, written in the stores' reserve and kept; each of the
    settings and items changed right after it is either acknowledged and kept or refused with the reason, as the
    stores' first failed write meets them; once one has failed, changes are refused with the reason; a SIGTERM with
    the disk still full loses nothing, and after a restart, the disk full still, every acknowledged change reads
    back and none of the refused ones, while changes are refused, until the space is freed."""
    needs_root()
    if in_mount_namespace("disk_fills_after_ack"):
        return
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    data = small_disk(root)
    filler = os.path.join(data, "filler")

    def refused_for_the_disk(r):
        err = r.get("error", {})
        return err.get("code") == -32001 and NO_SPACE in err.get("message", "")

    try:
        d = start(root)
        try:
            check(result("set_kin_factor", {"args": {"speed_factor": 50}}) == {}, "set_kin_factor before")
            e2e.wait_file(e2e.store_path(root, "/data/user/cfg", "kinematic/velocity_factor"), "50")
            fill(filler)
            # Nothing the stores took has met the full disk yet: the first change is theirs to write.
            r = call(HTTP, "set_kin_factor", {"args": {"speed_factor": 37}})
            check(r == {"jsonrpc": "2.0", "id": 1, "result": {}}, f"the first change on the full disk: {r}")
            # Those right after it race with its write: the stores take them until that write has failed and given
            # the reserve back, and refuse them from then on.
            settings = {}
            for method, params in (("set_tcp", TCP), ("set_auto", {"args": {"name": "INIT_CLAW", "value": True}})):
                r = call(HTTP, method, params)
                check(r.get("result") == {} or refused_for_the_disk(r), f"{method} on the full disk: {r}")
                settings[method] = "result" in r
            acked = {}
            refused = []
            for n in range(20):
                key, value = f"acked{n}", f"{n:04d}".ljust(ITEM, "v")
                r = call(HTTP, "set_item", {"args": {"key": key, "value": value}})
                check(r.get("result") == {} or refused_for_the_disk(r), f"set_item {key}: {r}")
                if "result" in r:
                    acked[key] = value
                else:
                    refused.append(key)
            print(f"after the first change on the full disk: set_tcp {'acknowledged' if settings['set_tcp'] else 'refused'}"
                  f", set_auto {'acknowledged' if settings['set_auto'] else 'refused'}, {len(acked)} of 20 set_item "
                  "calls acknowledged")
            # A store write fails and gives the reserve back: from then on changes are refused with the reason.
            late = {}

            def refused_late():
                n = len(late)
                r = call(HTTP, "set_item", {"args": {"key": f"late{n}", "value": "x"}})
                check(r.get("result") == {} or refused_for_the_disk(r), f"set_item late{n}: {r}")
                late[f"late{n}"] = "result" in r
                return not late[f"late{n}"]

            check(e2e.eventually(refused_late), "changes taken on the full disk")
            acked.update({k: "x" for k, taken in late.items() if taken})
            refused += [k for k, taken in late.items() if not taken]
            terminated_losing_nothing(d)
        finally:
            d.kill()
        d = start(root)  # the disk still full
        try:
            check(result("get_kin_factor").get("speed_factor") == 37, "the speed factor set as the disk filled")
            claw = result("get_auto", {"args": {"name": "INIT_CLAW"}}).get("value") is True
            check(claw == settings["set_auto"], f"the start-up flag {'acknowledged' if settings['set_auto'] else 'refused'}"
                                                f" as the disk filled is {claw} after the restart")
            z = result("get_tcp").get("position", {}).get("z", 0.0)
            check((abs(z - 0.125) < 1e-12) == settings["set_tcp"],
                  f"the tool point {'acknowledged' if settings['set_tcp'] else 'refused'} as the disk filled: z {z}")
            for key, value in acked.items():
                check(result("get_item", {"args": {"key": key}}).get("value") == value, f"{key} lost")
            for key in refused:
                check(result("get_item", {"args": {"key": key}}).get("value", "") == "", f"the refused {key} was stored")
            r = call(HTTP, "set_item", {"args": {"key": "full", "value": "x"}})
            check(refused_for_the_disk(r), f"a change taken without a reserve: {r}")
            os.remove(filler)
            check(e2e.eventually(lambda: call(HTTP, "set_item", {"args": {"key": "after", "value": "x"}}).get(
                "result") == {}), "set_item refused after the space was freed")
        finally:
            d.kill()
    finally:
        subprocess.run(["umount", "-l", data])


REFUSED = "the stores are being restored: try again after the restart"


def gated_reboot(root):
    """A "reboot" first on the daemon's PATH that waits until the file `gate` appears in `root`, then exits 1
    (the restart fails and the stores are let go); that PATH and the gate's path."""
    gate = os.path.join(root, "gate")
    bin_dir = os.path.join(root, "gated")
    os.makedirs(bin_dir)
    script = os.path.join(bin_dir, "reboot")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nwhile [ ! -e {gate} ]; do sleep 0.05; done\nrm -f {gate}\nexit 1\n")
    os.chmod(script, 0o755)
    path = bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
    check(shutil.which("reboot", path=path) == script, "the stand-in is not the first reboot on PATH")
    return path, gate


def http_answer(sock, timeout=NEVER):
    """The JSON body of the one HTTP answer on `sock`."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        check(chunk, f"the connection closed before the answer: {data!r}")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        check(chunk, "the connection closed in the answer's body")
        body += chunk
    return json.loads(body[:length])


async def ws_call(request):
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{HTTP}/", close_timeout=2, open_timeout=NEVER) as ws:
        await ws.send(json.dumps(request))
        return json.loads(await asyncio.wait_for(ws.recv(), NEVER))


def case_changes_refused_while_held(root):
    """While clean or restore holds the stores (its restart is under way), set_item over HTTP and WebSocket is
    refused with the stores' text and changes nothing; once the restart has failed and the stores are let go,
    a change is taken and written."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    path, gate = gated_reboot(root)
    d = start(root, {"PATH": path})
    try:
        check(result("set_item", {"args": {"key": "held", "value": "before"}}) == {}, "set_item before")
        for name in ("set_short_pose", "set_short_task"):
            check(result(name, {"args": {"id": 4, "name": "before"}}) == {}, f"{name} before")
        check(result("backup", {"args": {"file": "b.zip", "option": {"data": True}}}) == {}, "backup")
        calls = (("clean", {"args": {"config": True}}),
                 ("restore", {"args": {"file": "b.zip", "option": {"data": True}}}))
        for n, (method, params) in enumerate(calls, 1):
            conn = http_send({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
            wait_until(stores_held, f"{method}: the writers were never stopped", NEVER)
            # The stand-in holds the restart (and so the stores) until the gate opens.
            over_http = call(HTTP, "set_item", {"args": {"key": "held", "value": f"during {method}"}})
            over_ws = asyncio.run(ws_call({"jsonrpc": "2.0", "id": 7, "method": "set_item",
                                           "params": {"args": {"key": f"new_{method}", "value": "x"}}}))
            # The short poses and tasks answer nothing but the store's outcome: the refusal, not success.
            shortcuts = [(f"{name} over HTTP", call(HTTP, name, {"args": {"id": 4, "name": f"during {method}"}}))
                         for name in ("set_short_pose", "set_short_task")]
            for how, r in (("set_item over HTTP", over_http), ("set_item over WebSocket", over_ws), *shortcuts):
                err = r.get("error", {})
                check(err.get("code") == -32001 and REFUSED in err.get("message", ""),
                      f"{how} during {method}: {r}")
            check(result("get_item", {"args": {"key": "held"}}).get("value") == "before",
                  f"a refused change is visible during {method}")
            for name in ("get_short_pose", "get_short_task"):
                check(result(name, {"args": {"id": 4}}).get("name") == "before", f"{name}: a refused change is visible")
            open(gate, "w").close()
            answer = http_answer(conn)
            conn.close()
            check(answer.get("error", {}).get("code") == -32001, f"{method} answered {answer}")
            d.wait_line(f"ERROR velmar::cmd::backup - {method}: the restart failed", NEVER)
            key = f"after_{method}"
            check(result("set_item", {"args": {"key": key, "value": "kept"}}) == {}, f"set_item after {method}")
            wait_until(lambda: os.path.exists(e2e.store_path(root, "/data/user/db", f"data_{key}")),
                       f"the item set after {method} is not written", NEVER)
            check(not os.path.exists(e2e.store_path(root, "/data/user/db", f"data_new_{method}")),
                  f"the change refused during {method} was written")
    finally:
        d.kill()


def case_long_keys_kept(root):
    """Item keys whose file name would pass the file system's 255 bytes ("data_" and the key, every byte outside
    a few escaped as %XX): 28 CJK characters, 84 slashes, 125 "é", are answered and read back, and still there
    after SIGTERM and a restart, beside keys of ordinary names."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    keys = ["\u4e2d" * 28, "/" * 84, "\u00e9" * 125, "k" * 250, "a b", "plain"]
    d = start(root)
    try:
        for n, key in enumerate(keys):
            check(result("set_item", {"args": {"key": key, "value": f"v{n}"}}) == {}, f"set_item {key!r}")
            check(result("get_item", {"args": {"key": key}}).get("value") == f"v{n}", f"get_item {key!r}")
        d.proc.send_signal(signal.SIGTERM)
        code = d.wait_exit(GRACE + NEVER)
        check(code == signal.SIGTERM, f"status {code} after SIGTERM:\n{d.output()[-3000:]}")
    finally:
        d.kill()
    output = d.output()
    check("stays in memory only" not in output, "a key was not written:\n" + output[-3000:])
    d = start(root)
    try:
        for n, key in enumerate(keys):
            got = result("get_item", {"args": {"key": key}}).get("value")
            check(got == f"v{n}", f"{key!r} after the restart: {got!r}")
    finally:
        d.kill()


FLOOD_ADDRESSES = ("127.0.0.2", "127.0.0.3")
FLOOD_CONNECTIONS = 20  # per address, within its share of 50
BUSY = "the stores could not write the earlier changes in time: try again later"


async def flood(host, answers, stop, request):
    """Keeps IN_FLIGHT calls in flight on one WebSocket connection from `host` until `stop` is set, the n-th the
    (method, params) of `request(n)`; every answer is appended to `answers`."""
    import websockets
    ws = await websockets.connect(f"ws://127.0.0.1:{HTTP}/", local_addr=(host, 0), max_size=None, close_timeout=1,
                                  open_timeout=NEVER)
    window = asyncio.Semaphore(IN_FLIGHT)

    async def send():
        n = 0
        while not stop.is_set():
            await window.acquire()
            method, params = request(n)
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": n, "method": method, "params": params}))
            n += 1

    async def receive():
        async for message in ws:
            answers.append(json.loads(message))
            window.release()

    sender = asyncio.ensure_future(send())
    receiver = asyncio.ensure_future(receive())
    await stop.wait()
    for t in (sender, receiver):
        t.cancel()
    await ws.close()


def register_flood(c, host, answers, stop):
    """save_modbus_register calls, each of its own register."""
    return flood(host, answers, stop, lambda n: ("save_modbus_register", {"args": {
        "device": f"flood{c}", "name": f"r{n}", "data": {"kind": "HOLDING_REGISTER", "address": n}}}))


def item_flood(c, host, answers, stop):
    """set_item calls, each of its own key."""
    return flood(host, answers, stop, lambda n: ("set_item", {"args": {"key": f"flood{c}_{n}", "value": "x"}}))


def stall_env(root, under=("data",)):
    """The daemon's environment for the stalled-disk module, and the file whose presence stalls the disk (for the
    renames under `under` in the data root)."""
    preload = os.environ.get("ORVIK_E2E_STALL_PRELOAD")
    if not preload:
        raise e2e.Failed("ORVIK_E2E_STALL_PRELOAD is not set (daemon/e2e.cmake)")
    missing = [p for p in preload.split(":") if not os.path.exists(p)]
    if missing:
        raise e2e.Failed(f"{missing} not built (the target e2e_stall_disk)")
    stall = os.path.join(root, "stall")
    return {"LD_PRELOAD": preload, "ORVIK_E2E_STALL": stall,
            "ORVIK_E2E_STALL_UNDER": os.path.join(os.path.realpath(root), *under) + "/"}, stall


def start_stalled(root, under=("data",)):
    """The daemon with the stalled-disk preload; the stall's flag file (the disk stalls while it exists, for the
    renames under `under` in the data root)."""
    needs_root()
    env, stall = stall_env(root, under)
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    return start(root, env), stall


def floods_of(flood, answers, stop):
    """FLOOD_CONNECTIONS connections of `flood` from each of FLOOD_ADDRESSES, running until `stop` is set."""
    return [asyncio.ensure_future(flood(a * FLOOD_CONNECTIONS + k, host, answers, stop))
            for a, host in enumerate(FLOOD_ADDRESSES) for k in range(FLOOD_CONNECTIONS)]


async def backlog_full(answers):
    """Returns once a flood call has been refused for a full backlog: it waited out its time for room."""
    end = time.monotonic() + NEVER
    while not any(BUSY in a.get("error", {}).get("message", "") for a in answers):
        check(time.monotonic() < end, f"no flood call was refused for a full backlog: {answers[-3:]}")
        await asyncio.sleep(0.1)


def case_store_flood_stalled(root):
    """While the disk takes no store writes, clients of two addresses keep save_modbus_register calls in flight,
    each waiting for room in the full backlog until it is refused: another address's stop_move and
    get_robot_state are answered beside them (the writes wait without holding the threads that serve the
    clients), and every flood call is answered with success or the stores' refusal."""
    d, stall = start_stalled(root)
    try:
        open(stall, "w").close()  # from here on no store writes a file
        answers = []

        async def run():
            stop = asyncio.Event()
            floods = floods_of(register_flood, answers, stop)
            loop = asyncio.get_running_loop()
            try:
                await backlog_full(answers)
                # Answered beside the flood, which goes on: the deadline means "never".
                for method in ("get_robot_state", "stop_move", "get_robot_state"):
                    t = time.monotonic()
                    r = await loop.run_in_executor(None, call, HTTP, method)
                    check("result" in r, f"{method} beside the flood: {r}")
                    print(f"{method} answered beside the flood in {time.monotonic() - t:.3f} s "
                          f"({len(answers)} flood calls answered so far)")
            finally:
                stop.set()
                await asyncio.gather(*floods, return_exceptions=True)

        asyncio.run(run())
        odd = [a for a in answers if a.get("result") != {} and BUSY not in a.get("error", {}).get("message", "")]
        check(not odd, f"{len(odd)} flood calls answered neither success nor the stores' refusal, e.g. {odd[:3]}")
        print(f"{len(answers)} flood calls answered, "
              f"{sum(a.get('result') == {} for a in answers)} with success")
    finally:
        if os.path.exists(stall):
            os.remove(stall)
        d.kill()


# The daemon's words when a task record's save gave up its wait for room (FileDb::kRoomWait, 10 s).
TASK_SAVE_GAVE_UP = ("WARN velmar::tool::task - task ", " not saved: ")
TASK_CALLS = 6


def task_saves_given_up(d):
    with d.cond:
        return sum(all(words in line for words in TASK_SAVE_GAVE_UP) for line in d.lines)


def case_task_saves_stalled(root):
    """While the user data store's disk takes no writes and a set_item flood of two addresses keeps the stores'
    backlog full, a Lua program prints in a loop, each print changing its task record, whose save waits for room
    (the task records' store shares the backlog's bound): stop_move and
    load_task_list (each needs the task table's lock) are answered beside it, one after the other, while at most
    one of the task's saves gives up its 10 s wait, instead of one call per save that gave up. The saves did wait:
    they give up, as the disk takes nothing."""
    from lua_e2e import MUL, Client
    # Only the user data store's disk stalls: its backlog fills the stores' shared bound, so every store write waits
    # for room, while the daemon's other files are written as usual (the received program's file among them).
    d, stall = start_stalled(root, ("data", "user", "db"))
    lua = None
    try:
        open(stall, "w").close()  # from here on the user data store writes no file
        answers = []
        took = []

        async def run():
            nonlocal lua
            stop = asyncio.Event()
            floods = floods_of(item_flood, answers, stop)
            loop = asyncio.get_running_loop()
            try:
                await backlog_full(answers)
                lua = Client(MUL)
                lua.send("for i = 1, 100000 do print('line', i) sleep(20) end")
                await loop.run_in_executor(None, lua.wait, "line\t2\t\n")
                before = task_saves_given_up(d)
                for n in range(TASK_CALLS):
                    method = ("stop_move", "load_task_list")[n % 2]
                    t = time.monotonic()
                    r = await loop.run_in_executor(None, call, HTTP, method)
                    took.append(f"{method} {time.monotonic() - t:.3f} s")
                    check("result" in r, f"{method} beside the task's saves: {r}")
                    if method == "load_task_list":
                        check(r["result"].get("ids"), f"load_task_list names no task: {r}")
                gave_up = task_saves_given_up(d) - before
                print(f"answered beside the task's saves: {', '.join(took)}; {gave_up} task saves gave up meanwhile")
                check(gave_up <= 1, f"{gave_up} task saves gave up their wait for room while {TASK_CALLS} calls "
                                    f"were answered: the calls waited for them ({', '.join(took)})")
                # The saves waited on the stalled disk all along.
                await loop.run_in_executor(None, d.wait_line, TASK_SAVE_GAVE_UP[1], NEVER)
            finally:
                stop.set()
                await asyncio.gather(*floods, return_exceptions=True)

        asyncio.run(run())
    finally:
        if lua:
            lua.close()
        if os.path.exists(stall):
            os.remove(stall)
        d.kill()


def case_task_saved_after_stall(root):
    """A task started while its record's saves are refused (the disk takes nothing and a set_item flood keeps the
    stores' backlog full, so each save gives up its 10 s wait for room; the last one after the task has ended) is
    kept: once the disk takes writes again the record is written with no further change of the task, and after a
    clean exit and a restart the task is in load_task_list."""
    from lua_e2e import SINGLE, Client
    d, stall = start_stalled(root, ("data", "user", "db"))
    lua = None
    tid = None
    saved = ""
    try:
        d.wait_line("Lua Server listening: 5180")
        open(stall, "w").close()  # from here on the user data store writes no file
        answers = []

        async def run():
            nonlocal lua, tid
            stop = asyncio.Event()
            floods = floods_of(item_flood, answers, stop)
            loop = asyncio.get_running_loop()
            try:
                await backlog_full(answers)
                # A program on the single-VM port becomes a task of the side; it ends at once.
                lua = Client(SINGLE)
                lua.send("print('kept task')\n")
                await loop.run_in_executor(None, lua.wait, "kept task\t\n")
                ids = (await loop.run_in_executor(None, call, HTTP, "load_task_list"))["result"]["ids"]
                tid = max(ids)

                def refusals():
                    with d.cond:
                        return sum(f"task {tid} not saved: " in line for line in d.lines)

                # The first save gives up after 10 s, while the task has ended; the save of the record as the task
                # left it, which came meanwhile, gives up 10 s later: no copy of the record is taken then.
                await loop.run_in_executor(None, e2e.eventually, lambda: refusals() >= 2, 2 * NEVER)
                check(refusals() >= 2, f"the record's saves were not refused twice: {refusals()}")
            finally:
                stop.set()
                await asyncio.gather(*floods, return_exceptions=True)

        asyncio.run(run())
        os.remove(stall)  # the disk takes writes again
        try:
            d.wait_line(f"INFO velmar::tool::task - task {tid} saved after ", NEVER)
            saved = "the daemon said it saved the record"
        except e2e.Failed:
            saved = "the daemon never said it saved the record"  # the restart shows whether it did
        d.proc.send_signal(signal.SIGINT)
        check(d.wait_exit(GRACE + NEVER) == 2, f"status {d.proc.returncode} after SIGINT")
    finally:
        if lua:
            lua.close()
        if os.path.exists(stall):
            os.remove(stall)
        d.kill()
    d = start(root)
    try:
        ids = result("load_task_list").get("ids", [])
        check(tid in ids, f"task {tid} is not in load_task_list after the restart ({saved}): {ids}")
        print(f"task {tid} kept across the stall and the restart")
    finally:
        d.kill()


def case_lua_programs_stalled(root):
    """While the disk takes no writes at all (the programs' files included), a program sent to the multi-VM port
    and one sent to the single-VM port run and print: each runs from the text received. Once the disk takes writes
    again, their files are written behind them, as is that of a program that runs."""
    from lua_e2e import MUL, SINGLE, Client
    d, stall = start_stalled(root)
    clients = []
    try:
        d.wait_line("Lua Server listening: 5180")
        d.wait_line("Lua Mul Server listening: 3010")
        open(stall, "w").close()  # from here on nothing under the data root is renamed into place
        codes = []
        for port in (MUL, SINGLE):
            c = Client(port)
            clients.append(c)
            code = f"print('T0 {port}') print('DONE')\n"
            codes.append(code)
            t = time.monotonic()
            c.send(code)
            c.wait(f"T0 {port}\t\nDONE\t\n", NEVER)
            print(f"port {port}: the program printed {time.monotonic() - t:.2f} s after it was sent, the disk stalled")
        os.remove(stall)
        # The files' thread goes on: the ended programs' files are written and kept, as is one that runs.
        c = Client(MUL)
        clients.append(c)
        codes.append("print('T1') sleep_forever()\n")
        c.send(codes[-1])
        c.wait("T1\t\n", NEVER)
        for code in codes:
            name = "/data/user/file/.dir_/.lua/.raw." + hashlib.md5(code.encode()).hexdigest() + ".lua"
            path = os.path.join(root, name.lstrip("/"))

            def kept():
                try:
                    with open(path) as f:
                        return f.read() == code
                except OSError:
                    return False

            check(e2e.eventually(kept, NEVER), f"{name} was not written once the disk took writes again")
    finally:
        for c in clients:
            c.close()
        if os.path.exists(stall):
            os.remove(stall)
        d.kill()


MIB = 1 << 20
BIG_CONNECTIONS = 16
BIG_WINDOW = 64  # calls in flight per connection
# Per connection: one window, all in flight at once. A 1 MiB call costs the sanitised daemon about 0.15 s of CPU
# time, so this is the whole flood there (about two minutes on a loaded machine).
BIG_CALLS = BIG_WINDOW
# The daemon's line for the calls it refused at once rather than hold their values through a wait.
REFUSED_AT_ONCE = re.compile(r"change\(s\) refused at once: the changes waiting for room hold (\d+) of the bound of "
                             r"(\d+) \(the stores' backlog holds (\d+)\)")
SANITIZERS = [s for s in os.environ.get("ORVIK_E2E_SANITIZERS", "").split(",") if s]
QUARANTINE = 16  # MiB of freed memory the address sanitizer keeps in store_flood_memory


def rss(pid):
    """The resident set of process `pid`, in bytes (VmRSS of /proc/<pid>/status)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise e2e.Failed(f"no VmRSS for process {pid}")


def big_value(c, n):
    return f"{c:02d}_{n:06d}_".ljust(MIB, "v")


def ws_frame(opcode, payload):
    """One final client frame. A client's frames are masked; a key of zeros leaves the payload as it is, so that
    sending 1 MiB costs this process no more than its copy."""
    n = len(payload)
    if n < 126:
        length = bytes([0x80 | n])
    elif n < 65536:
        length = bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        length = bytes([0x80 | 127]) + n.to_bytes(8, "big")
    return bytes([0x80 | opcode]) + length + b"\0\0\0\0" + payload


async def big_writer(c, answers):
    """Sends BIG_CALLS set_item calls of 1 MiB values on one WebSocket connection, BIG_WINDOW of them in flight, and
    collects every answer in `answers` as (key, c, n, reply): the value is big_value(c, n), made again when it is
    needed (holding every value sent would take this process 1 GiB, and the machine's memory with it)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", HTTP)
    try:
        writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        head = await reader.readuntil(b"\r\n\r\n")
        check(head.startswith(b"HTTP/1.1 101"), f"no WebSocket upgrade: {head!r}")
        window = asyncio.Semaphore(BIG_WINDOW)
        sent = {}

        async def send():
            for n in range(BIG_CALLS):
                await window.acquire()
                key = f"big{c}_{n}"
                sent[n] = key
                call = ('{"jsonrpc":"2.0","id":%d,"method":"set_item","params":{"args":{"key":"%s","value":"%s"}}}'
                        % (n, key, big_value(c, n)))
                writer.write(ws_frame(0x1, call.encode()))
                await writer.drain()
                # drain() returns without a turn for the other tasks while the socket takes what is written: a
                # writer whose daemon keeps up would send its whole window in one go, and meanwhile the other
                # connections send nothing and answer no ping (on a loaded machine past the daemon's idle time of
                # 60 s, and the daemon rightly drops them). One frame a turn.
                await asyncio.sleep(0)

        sender = asyncio.ensure_future(send())
        got = 0
        while got < BIG_CALLS:
            first, second = await reader.readexactly(2)
            n = second & 0x7F
            if n >= 126:
                n = int.from_bytes(await reader.readexactly(2 if n == 126 else 8), "big")
            payload = await reader.readexactly(n)
            opcode = first & 0x0F
            if opcode == 0x9:  # a ping: answered, as a client must
                writer.write(ws_frame(0xA, payload))
                continue
            check(opcode == 0x1, f"an unexpected frame {first:#x}: {payload[:200]!r}")
            reply = json.loads(payload)
            n_id = reply.get("id")
            answers.append((sent.pop(n_id), c, n_id, reply))
            got += 1
            window.release()
        await sender
    finally:
        writer.close()


def case_store_flood_memory(root):
    """While the disk takes no store writes, 16 WebSocket connections keep 64 set_item calls of 1 MiB each in
    flight: the daemon's resident memory grows by no more than twice the stores' bound as the daemon reports it
    (what they hold unwritten, and what the calls waiting for room hold) and a stated margin, every call is
    answered with success or the stores' refusal, and once the disk takes writes again the acknowledged values
    are on disk."""
    needs_root()
    env, stall = stall_env(root)
    if "address" in SANITIZERS:
        # The address sanitizer keeps what is freed in a quarantine of 256 MiB for its checks: that is not the
        # daemon's memory, and would hide what the daemon holds.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), f"quarantine_size_mb={QUARANTINE}")))
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    open(stall, "w").close()  # the disk takes nothing from the start: the bound is the stores' first estimate
    d = start(root, env)
    try:
        check(result("set_item", {"args": {"key": "warm", "value": "x"}}) == {}, "set_item before the flood")
        pid = d.proc.pid
        before = rss(pid)
        peak = [before]
        answers = []

        async def run():
            loop = asyncio.get_running_loop()
            flood = asyncio.gather(*(big_writer(c, answers) for c in range(BIG_CONNECTIONS)))
            while not flood.done():
                peak[0] = max(peak[0], await loop.run_in_executor(None, rss, pid))
                await asyncio.sleep(0.05)
            await flood

        began = time.monotonic()
        try:
            asyncio.run(run())
        except (ConnectionError, asyncio.IncompleteReadError) as e:
            # The daemon says why it ended a connection, when it did (its logger prints within a moment).
            def dropped():
                return [l for l in d.output().splitlines() if "jsonrpc_server - jsonrpc" in l and "dropped" in l]
            e2e.eventually(dropped, 5)
            drops = dropped()
            raise e2e.Failed(f"a writer's connection ended after {time.monotonic() - began:.1f} s: {e!r}; the daemon "
                             f"dropped {len(drops)} connection(s):\n" + "\n".join(drops[-20:])) from e
        grown = peak[0] - before
        bounds = [int(m.group(2)) for m in map(REFUSED_AT_ONCE.search, d.output().splitlines()) if m]
        acked = [(k, big_value(c, n)) for k, c, n, r in answers if r.get("result") == {}]
        odd = [r for *_, r in answers if r.get("result") != {} and BUSY not in r.get("error", {}).get("message", "")]
        print(f"{len(answers)} calls answered in {time.monotonic() - began:.1f} s, {len(acked)} acknowledged; "
              f"resident memory grew by {grown / MIB:.0f} MiB; bound {max(bounds, default=0) / MIB:.1f} MiB")
        check(len(answers) == BIG_CONNECTIONS * BIG_CALLS, f"{len(answers)} answers")
        check(not odd, f"{len(odd)} calls answered neither success nor the stores' refusal, e.g. {odd[:3]}")
        # The stores hold at most the bound unwritten, and the calls waiting for room at most as much again.
        # Beyond that, 8 MiB a connection (the message being read, its text and its decoded call while it is
        # refused, and what is read behind it meanwhile) and 64 MiB for the allocator's own; the address
        # sanitizer's quarantine (QUARANTINE, set above). The thread sanitizer's shadow multiplies all the process
        # touches: there the growth is only reported.
        bound = max(bounds, default=0)
        margin = BIG_CONNECTIONS * 8 * MIB + 64 * MIB + (QUARANTINE * MIB if "address" in SANITIZERS else 0)
        check(grown <= 2 * bound + margin or "thread" in SANITIZERS,
              f"resident memory grew by {grown / MIB:.0f} MiB, beyond twice the bound {bound / MIB:.1f} MiB and "
              f"the margin {margin / MIB:.0f} MiB")
        check(bounds, "no call was refused at once:\n" + "\n".join(d.output().splitlines()[-20:]))
        os.remove(stall)
        for key, value in acked:
            e2e.wait_file(e2e.store_path(root, "/data/user/db", f"data_{key}"), json.dumps(value))
    finally:
        if os.path.exists(stall):
            os.remove(stall)
        d.kill()


# Every port of a daemon in simulation-only mode (-s): web, Lua multi-VM, JSON-RPC HTTP and WebSocket, Modbus,
# Lua single-VM, gRPC public, private, OS and test.
PORTS = (3000, 3010, 3020, 3030, 3050, 5180, 5181, 5182, 5183, 5184)
ROBOT_PORTS = tuple(p for p in PORTS if p != 3000)  # closed at the final steps; the web server's stays open
LISTENERS_CLOSED = "INFO will_exit - the listeners are closed: the exit's final steps begin"
# What the final write left: the acknowledged changes (taken before the signal), and apart those taken since, whose
# callers were never answered.
FINAL_WRITE_LEFT = re.compile(r"the stores' final write (?:did not finish: (\d+) acknowledged change\(s\)|left (\d+) "
                              r"change\(s\) taken since the exit's signal)")
ACKED_LEFT = re.compile(r"the stores' final write did not finish: (\d+) acknowledged change\(s\)")


def accepts(port):
    with socket.socket() as s:
        s.settimeout(NEVER)
        return s.connect_ex(("127.0.0.1", port)) == 0


def case_exit_stalled(root):
    """The disk stalls after SIGINT while WebSocket writers keep 16 set_item calls each in flight: the listeners are
    closed before the stores' final write begins (the daemon says so, and no robot port accepts a connection from
    then on; the web server's port stays open and answers GET /exiting), the final write stays for what it still
    writes (the daemon says why), the process ends within the final write's bound of that line, and the final
    write's report counts at least every acknowledged change that is not on disk at the next start, and apart the
    changes taken since the signal, which were never answered."""
    needs_root()
    env, stall = stall_env(root)
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = start(root, env)
    acked = []
    try:
        # The ports after JSON-RPC's are bound a moment later.
        check(e2e.eventually(lambda: all(accepts(p) for p in PORTS)),
              f"ports {[p for p in PORTS if not accepts(p)]} do not accept before the signal")
        probe = {}

        def final_write_began():
            with d.cond:
                return any(LISTENERS_CLOSED in line or FINAL_WRITE_LEFT.search(line) for line in d.lines)

        def probe_ports():
            # From the first line that says the final write has begun (the listeners' line, or else the final
            # write's own report), until the process has ended, every port refuses.
            end = time.monotonic() + GRACE + NEVER
            while not final_write_began() and d.proc.poll() is None and time.monotonic() < end:
                time.sleep(0.001)
            probe["closed"] = time.monotonic()
            accepted = set()
            while d.proc.poll() is None:
                accepted.update(p for p in ROBOT_PORTS if accepts(p))
                if "exiting" not in probe and d.proc.poll() is None:
                    probe["exiting"] = exiting_answer()
                time.sleep(0.01)
            probe["ended"] = time.monotonic()
            probe["accepted"] = accepted

        async def run():
            loop = asyncio.get_running_loop()
            writers = [asyncio.ensure_future(pipelined_writer(c, acked, [], lambda: False)) for c in range(WRITERS)]
            await acknowledged(acked)
            signalled = time.monotonic()
            d.proc.send_signal(signal.SIGINT)
            prober = loop.run_in_executor(None, probe_ports)
            await loop.run_in_executor(None, lambda: check(
                e2e.eventually(lambda: exiting_answer() == '{"exiting":true}'), "the daemon never said it was exiting"))
            open(stall, "w").close()  # the disk takes nothing from here on, the final write included
            await asyncio.wait(writers, timeout=GRACE + NEVER)
            await loop.run_in_executor(None, d.wait_exit, NEVER)
            await prober
            return signalled

        signalled = asyncio.run(run())
        output = d.output()
        check(d.proc.returncode == 2, f"status {d.proc.returncode} after SIGINT:\n{output[-3000:]}")
        after_closed = probe["ended"] - probe["closed"]
        print(f"{len(acked)} set_item calls acknowledged; the listeners were closed "
              f"{probe['closed'] - signalled:.2f} s after the signal, the process ended {after_closed:.2f} s later")
        check(not probe["accepted"], f"ports {sorted(probe['accepted'])} accepted after the final write began")
        check(LISTENERS_CLOSED in output, "the daemon did not say it closed the listeners:\n"
              + "\n".join(output.splitlines()[-15:]))
        check(after_closed <= FINAL_BOUND + e2e.LOAD_MARGIN, f"ended {after_closed:.1f} s after the listeners closed")
        check(STAYS.search(output), "the daemon did not say why it stayed:\n" + "\n".join(output.splitlines()[-15:]))
        check(probe.get("exiting") == '{"exiting":true}', f"GET /exiting during the final write: {probe.get('exiting')}")
        check(FINAL_WRITE_LEFT.search(output),
              "the final write did not say what it left:\n" + "\n".join(output.splitlines()[-15:]))
        acked_left = ACKED_LEFT.search(output)
        reported = int(acked_left.group(1)) if acked_left else 0
    finally:
        if os.path.exists(stall):
            os.remove(stall)
        d.kill()
    d = start(root)
    try:
        lost = lost_of(acked)
        print(f"{len(lost)} of {len(acked)} acknowledged changes lost; the final write reported {reported} left")
        check(len(lost) <= reported, f"{len(lost)} acknowledged changes lost, {reported} reported")
    finally:
        d.kill()


EXIT_REFUSAL = ("the controller is exiting: its stores are written first, and no file is written until it has "
                "restarted")
# Why the process stays: the acknowledged changes still being written, or, when none is left, those whose callers
# wait for their answer.
STAYS = re.compile(r"WARN will_exit - the stores' final write did not end within the exit's grace: (\d+) "
                   r"(?:acknowledged change\(s\) of \d+ store\(s\)|change\(s\) of \d+ store\(s\) whose callers "
                   r"wait for their answer) are still being written, and the process stays until they are, at most "
                   r"(\d+) ms")
STAYS_WORDS = "and the process stays until they are"
UPLOAD = 20 * 1024  # bytes of each upload beside the writers


def store_temp_files(root):
    """The temporary files of store writes under way in the user data store: a pass writes its files beside their
    targets and renames them in."""
    found = []
    for dirpath, _, files in os.walk(os.path.join(root, "data", "user", "db")):
        found += [os.path.join(dirpath, f) for f in files if f.startswith("~tmp") or f.endswith("~tmp")]
    return found


def upload(name, size=UPLOAD):
    """POST /upload of one "file" part on port 3000: (status, body), or (None, error) when there is no answer."""
    boundary = "orvike2eboundary"
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="{name}"\r\n'
            "Content-Type: application/octet-stream\r\n\r\n").encode() + b"u" * size \
        + f"\r\n--{boundary}--\r\n".encode()
    c = http.client.HTTPConnection("127.0.0.1", 3000, timeout=NEVER)
    try:
        c.request("POST", "/upload", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
        r = c.getresponse()
        return r.status, r.read().decode(errors="replace")
    except OSError as e:
        return None, str(e)
    finally:
        c.close()


def exiting_answer():
    """GET /exiting on port 3000: the body, or None without an answer."""
    c = http.client.HTTPConnection("127.0.0.1", 3000, timeout=NEVER)
    try:
        c.request("GET", "/exiting")
        r = c.getresponse()
        return r.read().decode(errors="replace") if r.status == 200 else None
    except OSError:
        return None
    finally:
        c.close()


def not_whole(root, answer):
    """The paths an upload's 200 answer lists ({"paths":["/file/<name>", ...]}) whose files in the user file area
    are not the UPLOAD bytes sent."""
    torn = []
    for path in json.loads(answer).get("paths", []):
        try:
            with open(os.path.join(root, "data", "user", path.lstrip("/")), "rb") as f:
                whole = f.read() == b"u" * UPLOAD
        except OSError:
            whole = False
        if not whole:
            torn.append(path)
    return torn


def case_exit_slow_disk_uploads(root):
    """WebSocket writers keep 16 set_item calls each in flight while uploads of 20 kB go to port 3000 beside them;
    the disk stalls (the stores' renames wait), a SIGTERM follows, and the disk takes writes again only 2 s after
    the grace period: the stores' final write needs longer than the grace, and the process stays until it is done
    (the daemon says why, and says nothing was left), GET /exiting answers {"exiting":true} meanwhile, every upload
    sent once the daemon says it is exiting is refused with the exit's reason (503), one that the signal met on its
    way either that or stored whole, the exit's status is 15, and every acknowledged change is read back after a
    restart."""
    env, stall = stall_env(root)
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    needs_root()
    d = start(root, env)
    acked = []
    refused = []
    uploads = []  # (when it was sent, when it was answered, status, body)
    exiting_seen = []
    try:
        # The web server's port is bound after the JSON-RPC ones.
        check(e2e.eventually(lambda: exiting_answer() == '{"exiting":false}'), "port 3000 does not answer")
        signalled = []
        exiting_from = []  # when GET /exiting first answered that the daemon exits

        def uploader():
            n = 0
            while d.proc.poll() is None:
                sent = time.monotonic()
                status, body = upload(f"up{n}.bin")
                if status is None:
                    break
                uploads.append((sent, time.monotonic(), status, body))
                n += 1

        def exiting_told():
            while exiting_answer() != '{"exiting":true}':
                check(d.proc.poll() is None and time.monotonic() < signalled[0] + NEVER,
                      "GET /exiting never answered that the daemon exits")
                time.sleep(0.01)
            exiting_from.append(time.monotonic())

        async def run():
            loop = asyncio.get_running_loop()
            writers = [asyncio.ensure_future(pipelined_writer(c, acked, refused, lambda: False))
                       for c in range(WRITERS)]
            up = loop.run_in_executor(None, uploader)
            # Uploads answered and changes acknowledged before the signal.
            await acknowledged(acked, lambda: uploads)
            open(stall, "w").close()  # the disk takes no store file from here on
            # A pass of the user data store's writer waits for the disk with acknowledged changes.
            await loop.run_in_executor(None, lambda: check(e2e.eventually(lambda: store_temp_files(root)),
                                                           "no store write waits for the stalled disk"))
            signalled.append(time.monotonic())
            d.proc.send_signal(signal.SIGTERM)
            await loop.run_in_executor(None, exiting_told)
            # The grace is over and the final write waits for the disk: the daemon says it stays for it.
            await loop.run_in_executor(None, d.wait_line, STAYS_WORDS, GRACE + NEVER)
            exiting_seen.append(await loop.run_in_executor(None, exiting_answer))
            await asyncio.sleep(1)  # the final write goes on waiting
            os.remove(stall)
            await asyncio.wait(writers, timeout=NEVER)
            await loop.run_in_executor(None, d.wait_exit, NEVER)
            await up

        asyncio.run(run())
        took = time.monotonic() - signalled[0]
        output = d.output()
        tail = "\n".join(output.splitlines()[-15:])
        check(d.proc.returncode == 15, f"status {d.proc.returncode} after SIGTERM:\n{output[-3000:]}")
        # Answered before the signal: stored whole. Sent once the daemon said it exits: refused with the exit's
        # reason. On its way while the signal reached the daemon (a moment after it was sent): either, the upload
        # answered 200 with the files it stored whole, or refused with the exit's reason, never anything else.
        before = [u for u in uploads if u[1] < signalled[0]]
        after = [u for u in uploads if u[0] >= exiting_from[0]]
        met = [u for u in uploads if u not in before and u not in after]
        exit_refusal = (503, EXIT_REFUSAL)
        print(f"{len(acked)} set_item calls acknowledged, {len(refused)} refused; {len(before)} uploads before the "
              f"signal, {len(met)} on their way until the daemon said it exits "
              f"({exiting_from[0] - signalled[0]:.3f} s after the signal), {len(after)} after; the process ended "
              f"{took:.2f} s after the signal")
        check(before and all(u[2] == 200 and json.loads(u[3]).get("paths") for u in before),
              f"uploads before the signal: {[u for u in before if u[2] != 200][:3] or before[:3]}")
        check(after and all(u[2:] == exit_refusal for u in after),
              f"uploads after the daemon said it exits were not refused with the exit's reason: "
              f"{[u for u in after if u[2:] != exit_refusal][:3] or after[:3]}")
        odd = [u for u in met if u[2:] != exit_refusal and u[2] != 200]
        check(not odd, f"uploads the signal met on their way answered neither 200 nor the exit's refusal: {odd[:3]}")
        torn = [(u[3], not_whole(root, u[3])) for u in before + met if u[2] == 200 and not_whole(root, u[3])]
        check(not torn, f"uploads answered 200 whose files are not whole: {torn[:3]}")
        check(exiting_seen == ['{"exiting":true}'], f"GET /exiting during the final write: {exiting_seen}")
        stays = STAYS.search(output)
        check(stays, "the daemon did not say why it stayed:\n" + tail)
        check(int(stays.group(2)) / 1000 + GRACE + e2e.LOAD_MARGIN >= took > GRACE + 1,
              f"ended {took:.1f} s after the signal")
        check(not stalled(output), "the final write did not finish:\n" + tail)
        check(len(acked) > 0, "no set_item call was answered")
    finally:
        if os.path.exists(stall):
            os.remove(stall)
        d.kill()
    none_lost(root, acked)


AUTO = {"args": {"name": "INIT_CLAW", "value": True}}  # a setting of the settings' store that no controller judges


def case_exit_store_gone(root):
    """With the directory of the settings' store removed (and its writer failing there), a SIGTERM: during the
    grace period a set_item to the healthy user data store is answered {} once written and is there after a
    restart, while a settings change is refused with the settings store's own words, naming its directory, not
    the disk's."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = start(root)
    cfg = os.path.dirname(e2e.store_path(root, "/data/user/cfg", "x"))
    own = re.compile(r"the store \S*" + re.escape(os.path.join("data", "user", "cfg", "0")) +
                     r" cannot write to its directory \(No such file or directory\): try again once it can")
    try:
        check(result("set_item", {"args": {"key": "before", "value": "kept"}}) == {}, "set_item before")
        shutil.rmtree(cfg)
        # The first change finds nothing failed yet; once its write fails, the store refuses in its own words.
        deadline = time.monotonic() + NEVER
        while True:
            r = call(HTTP, "set_auto", AUTO)
            if "error" in r:
                break
            check(time.monotonic() < deadline, "the settings store never refused")
            time.sleep(0.2)
        check(own.search(r["error"].get("message", "")), f"the settings store's refusal before the exit: {r}")
        d.proc.send_signal(signal.SIGTERM)
        check(e2e.eventually(lambda: exiting_answer() == '{"exiting":true}'), "the daemon never said it was exiting")
        item = call(HTTP, "set_item", {"args": {"key": "during", "value": "grace"}})
        check(item.get("result") == {}, f"set_item to the healthy store during the grace: {item}")
        setting = call(HTTP, "set_auto", AUTO)
        check("error" in setting and own.search(setting["error"].get("message", "")),
              f"a settings change during the grace: {setting}")
        d.wait_exit(GRACE + NEVER)
        check(d.proc.returncode == 15, f"status {d.proc.returncode} after SIGTERM:\n{d.output()[-3000:]}")
    finally:
        d.kill()
    d = start(root)
    try:
        got = result("get_item", {"args": {"key": "during"}})
        check(got.get("value") == "grace", f"the item set during the grace after the restart: {got}")
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-data-"))
