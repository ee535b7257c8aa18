"""End-to-end cases of a restore that does not run to its end: on a data root (a small tmpfs in a mount namespace of
the case's own) with too little room left, a restore of 200 values of 8 KiB over keys since overwritten is refused
with the system's reason, and no file is torn, every key reads what its file holds, and so after a restart; with
room again it restores every value, also in the running daemon when its restart fails (the "reboot" stand-in of
restart_e2e.py, which exits 1). A daemon killed (SIGKILL) in the middle of a restore of values of 1 MiB leaves
every value whole, its old or its new one, after the next start, and nothing the restore left beside them.
Usage: restore_e2e.py <case>; exit status as e2e.py."""
import asyncio
import json
import os
import random
import signal
import string
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import NEVER, call, check, needs_root  # noqa: E402
from data_e2e import fill, in_mount_namespace, small_disk  # noqa: E402
from restart_e2e import HTTP, result, stand_in_reboot, start  # noqa: E402

USER_DB = "/data/user/db"
IN_FLIGHT = 16


def store_dir(root):
    return os.path.join(root, USER_DB.lstrip("/"), "0")


def temp_files(root):
    """The temporary files of a store write or a restore in the user data store and the user files."""
    found = []
    for top in (USER_DB, "/data/user/file"):
        for dirpath, _, files in os.walk(os.path.join(root, top.lstrip("/"))):
            found += [os.path.join(dirpath, f) for f in files if f.startswith("~tmp") or f.endswith("~tmp")]
    return found


def set_items(items, in_flight=IN_FLIGHT):
    """Sets every (key, value) of `items` over one WebSocket connection, `in_flight` calls at a time; each must be
    answered {}, but for a call the stores refuse for now while others wait for room, which is sent again."""
    import websockets

    async def run():
        ws = await websockets.connect(f"ws://127.0.0.1:{HTTP}/", max_size=None, close_timeout=2, open_timeout=NEVER)
        try:
            pending = list(enumerate(items))
            sent = {}
            end = time.monotonic() + NEVER
            while pending or sent:
                while pending and len(sent) < in_flight:
                    n, (key, value) = pending.pop()
                    sent[n] = (key, value)
                    await ws.send(json.dumps({"jsonrpc": "2.0", "id": n, "method": "set_item",
                                              "params": {"args": {"key": key, "value": value}}}))
                reply = json.loads(await asyncio.wait_for(ws.recv(), NEVER))
                item = sent.pop(reply.get("id"))
                if "try again later" in reply.get("error", {}).get("message", "") and time.monotonic() < end:
                    await asyncio.sleep(0.2)
                    pending.append((reply.get("id"), item))
                    continue
                check(reply.get("result") == {}, f"set_item answered {reply}")
        finally:
            await ws.close()

    asyncio.run(run())


def on_disk(root, key):
    """The item's value in its file (a JSON text), None without a file, or what the file holds when it is no
    JSON text (a torn value)."""
    try:
        with open(e2e.store_path(root, USER_DB, "data_" + key), "rb") as f:
            raw = f.read()
    except FileNotFoundError:
        return None
    try:
        return json.loads(raw)
    except ValueError:
        return f"<{len(raw)} bytes that are no JSON text>"


def wait_written(root, items):
    """Waits until the file of every item holds its value."""
    left = dict(items)
    end = time.monotonic() + NEVER
    while left:
        left = {k: v for k, v in left.items() if on_disk(root, k) != v}
        check(time.monotonic() < end, f"{len(left)} items never written, e.g. {sorted(left)[:3]}")
        time.sleep(0.1)


def answered(key):
    got = result("get_item", {"args": {"key": key}})
    return got.get("value", "")


def answers(keys):
    """What the daemon answers for each of `keys` (all of one prefix, "r" or "big"), read in one get_items call:
    {key: value}, "" for a key it does not hold."""
    prefix = os.path.commonprefix(list(keys))
    held = {item["key"]: item.get("value", "") for item in result("get_items", {"args": {"prefix": prefix}})
            .get("items", [])}
    return {k: held.get(k, "") for k in keys}


KEYS = 200
ARCHIVED = 8 * 1024  # characters of each value in the archive
LEFT = 200 * 1024  # what another program leaves of the data root
NO_SPACE = "No space left on device (os error 28)"


def case_restore_short_of_space(root):
    """200 values of 8 KiB in a backup, each key overwritten since with a small value, 200 KiB left: the restore is
    refused with the system's reason; no file is torn, every key reads what its file holds, no temporary file is
    left, no restart is tried, the stores take changes again, and a restart reads the same. With room, the restore
    puts every archived value in place; its restart fails, and the running daemon then reads the archived values,
    as it does after a restart."""
    needs_root()
    if in_mount_namespace("restore_short_of_space"):
        return
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    data = small_disk(root)  # room for the stores' reserve of 16 MiB, the values and the archive
    env = {"PATH": stand_in_reboot(root)}
    calls_file = os.path.join(root, "reboot-calls")
    filler = os.path.join(data, "filler")
    rng = random.Random(5)
    keys = [f"r{n:03d}" for n in range(KEYS)]
    archived = {k: "".join(rng.choices(string.ascii_lowercase, k=ARCHIVED)) for k in keys}
    newer = {k: f"newer {k}" for k in keys}
    try:
        d = start(root, env)
        try:
            set_items(list(archived.items()))
            wait_written(root, archived)
            check(result("backup", {"args": {"file": "rf.zip", "option": {"data": True}}}) == {}, "backup")
            set_items(list(newer.items()))
            wait_written(root, newer)
            fill(filler, LEFT)

            r = call(HTTP, "restore", {"args": {"file": "rf.zip", "option": {"data": True}}})
            check(r.get("error", {}).get("code") == -32001 and r["error"].get("message") == NO_SPACE,
                  f"restore on the full disk answered {r}")
            check(not os.path.exists(calls_file), "a restart was tried after the refused restore")
            d.wait_line(f"restore: restore of rf.zip failed: {NO_SPACE}; the stores write again")
            torn = [(k, on_disk(root, k)[:40]) for k in keys if on_disk(root, k) != newer[k]]
            check(not torn, f"{len(torn)} files changed by the refused restore, e.g. {torn[:3]}")
            read = answers(keys)
            differ = [k for k in keys if read[k] != on_disk(root, k)]
            check(not differ, f"{len(differ)} keys answer other than their files, e.g. {differ[:3]}")
            check(not temp_files(root), f"left by the refused restore: {temp_files(root)[:3]}")
            os.remove(filler)
            check(e2e.eventually(lambda: call(HTTP, "set_item", {"args": {"key": "after", "value": "x"}}).get(
                "result") == {}), "set_item refused after the refused restore")
            wait_written(root, {"after": "x"})
        finally:
            d.kill()
        d = start(root, env)
        try:
            read = answers(keys)
            wrong = [k for k in keys if read[k] != newer[k]]
            check(not wrong, f"after the restart {len(wrong)} keys do not read their newer value, e.g. {wrong[:3]}")
            check(answered("after") == "x", "the item set after the refused restore")

            # With room: every archived value is put in place, and the failed restart leaves the running stores
            # reading them.
            r = call(HTTP, "restore", {"args": {"file": "rf.zip", "option": {"data": True}}})
            check("reboot exited with status 1" in r.get("error", {}).get("message", ""), f"restore answered {r}")
            with open(calls_file) as f:
                check(f.read().count("called") == 1, "the restore did not try the restart")
            read = answers(keys)
            missed = [k for k in keys if on_disk(root, k) != archived[k] or read[k] != archived[k]]
            check(not missed, f"{len(missed)} keys not restored on disk or in the daemon, e.g. {missed[:3]}")
            check(not temp_files(root), f"left by the restore: {temp_files(root)[:3]}")
        finally:
            d.kill()
        d = start(root, env)
        try:
            read = answers(keys)
            missed = [k for k in keys if read[k] != archived[k]]
            check(not missed, f"after the restart {len(missed)} keys do not read the archived value: {missed[:3]}")
        finally:
            d.kill()
    finally:
        subprocess.run(["umount", "-l", data])


MIB = 1 << 20
BIG = 16  # values of MIB characters


def case_restore_killed(root):
    """16 values of 1 MiB, the archive holding other values of the same size: a SIGKILL as soon as the restore
    has begun to write (a temporary file beside the values, or a value file of another size) leaves, after the
    next start, every value whole, its old or its archived one, and no temporary file."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env = {"PATH": stand_in_reboot(root)}
    keys = [f"big{n:02d}" for n in range(BIG)]
    archived = {k: "n" * MIB for k in keys}
    old = {k: "o" * MIB for k in keys}
    d = start(root, env)
    try:
        set_items(list(archived.items()), 2)
        wait_written(root, archived)
        check(result("backup", {"args": {"file": "big.zip", "option": {"data": True}}}) == {}, "backup")
        set_items(list(old.items()), 2)
        wait_written(root, old)
        paths = [e2e.store_path(root, USER_DB, "data_" + k) for k in keys]
        size = os.path.getsize(paths[0])  # the value's JSON text

        def begun():
            if temp_files(root):
                return True
            return any(os.path.getsize(p) != size for p in paths if os.path.exists(p))

        answer = []
        t = threading.Thread(target=lambda: answer.append(
            e2e.post(HTTP, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "restore",
                                       "params": {"args": {"file": "big.zip", "option": {"data": True}}}}), NEVER)),
            daemon=True)
        t.start()
        end = time.monotonic() + NEVER
        while not begun():
            check(not answer and time.monotonic() < end, f"the restore ended before it was seen writing: {answer}")
            time.sleep(0.0005)
        d.proc.send_signal(signal.SIGKILL)
        d.proc.wait()
    finally:
        d.kill()
    d = start(root, env)
    try:
        values = {k: answered(k) for k in keys}
        torn = [(k, len(v), v[:1], v[-1:]) for k, v in values.items() if v not in (old[k], archived[k])]
        check(not torn, f"{len(torn)} values torn by the kill: {torn[:3]}")
        restored = sum(1 for k, v in values.items() if v == archived[k])
        print(f"after the kill {restored} of {BIG} values were the archived ones")
        check(not temp_files(root), f"left by the killed restore: {temp_files(root)[:3]}")
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-restore-"))
