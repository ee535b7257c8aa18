"""End-to-end cases of a restore that does not run to its end: on a data root (a small tmpfs in a mount namespace of
the case's own) with too little room left, a restore of 200 values of 8 KiB over keys since overwritten is refused
with the system's reason, and no file is torn, every key reads what its file holds, and so after a restart; with
room again it restores every value, also in the running daemon when its restart fails (the "reboot" stand-in of
restart_e2e.py, which exits 1). A daemon killed (SIGKILL) in the middle of a restore of values of 1 MiB leaves
every value whole, all old or all new, after the next start, and nothing the restore left beside them; killed
while it puts 400 values in place, the next start finishes it, keys set since the backup gone. And what a restore
brings back is what was backed up: tasks read the output they had, whichever version wrote the backup.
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


def kill_once(d, answer, seen, what):
    """Kills daemon `d` (SIGKILL) as soon as `seen()` holds, the restore whose `answer` comes in still under way."""
    end = time.monotonic() + NEVER
    while not seen():
        check(not answer and time.monotonic() < end, f"the restore ended before it was seen {what}: {answer}")
        time.sleep(0.0005)
    d.proc.send_signal(signal.SIGKILL)
    d.proc.wait()


def restore_in_background(file):
    """Sends a restore of the data in backup `file` on a thread of its own; the list its answer goes into."""
    answer = []
    threading.Thread(target=lambda: answer.append(
        e2e.post(HTTP, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "restore",
                                   "params": {"args": {"file": file, "option": {"data": True}}}}), NEVER)),
        daemon=True).start()
    return answer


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

        answer = restore_in_background("big.zip")
        kill_once(d, answer, begun, "writing")
    finally:
        d.kill()
    d = start(root, env)
    try:
        values = {k: answered(k) for k in keys}
        torn = [(k, len(v), v[:1], v[-1:]) for k, v in values.items() if v not in (old[k], archived[k])]
        check(not torn, f"{len(torn)} values torn by the kill: {torn[:3]}")
        restored = sum(1 for k, v in values.items() if v == archived[k])
        print(f"after the kill {restored} of {BIG} values were the archived ones")
        check(restored in (0, BIG), f"after the kill {restored} of {BIG} values were the archived ones: a mix")
        check(not temp_files(root), f"left by the killed restore: {temp_files(root)[:3]}")
    finally:
        d.kill()


def reboot_that_succeeds(root):
    """A "reboot" that only leaves a mark and exits 0, first on the daemon's PATH; that PATH. A restore or wipe
    is then answered {} and keeps the stores held, as for a restart under way, until the case kills the daemon."""
    bin_dir = os.path.join(root, "stand-in")
    os.makedirs(bin_dir, exist_ok=True)
    script = os.path.join(bin_dir, "reboot")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\necho called >> {os.path.join(root, 'reboot-calls')}\nexit 0\n")
    os.chmod(script, 0o755)
    return bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")


RENAMED = 400  # values a restore puts in place while it is killed
SINCE = 40  # keys set after the backup


def inode(path):
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None


def renaming_items():
    """The keys of the renaming cases, their archived and newer values, and the keys set since the backup."""
    keys = [f"m{n:03d}" for n in range(RENAMED)]
    archived = {k: f"archived {k} " + "a" * 2000 for k in keys}
    newer = {k: f"newer {k}" for k in keys}
    since = {f"since{n:02d}": "set since the backup" for n in range(SINCE)}
    return keys, archived, newer, since


def case_restore_killed_renaming(root):
    """400 values in a backup, each overwritten since and 40 keys more set: a SIGKILL once the restore has put its
    first value in place (the file of a key replaced) leaves, after the next start, every value the archived one
    and the 40 keys gone; one while it writes beside them (before any is replaced) leaves every value as it was or
    every value restored, never a mix."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env = {"PATH": reboot_that_succeeds(root)}
    keys, archived, newer, since = renaming_items()
    d = start(root, env)
    try:
        set_items(list(archived.items()))
        wait_written(root, archived)
        check(result("backup", {"args": {"file": "m.zip", "option": {"data": True}}}) == {}, "backup")
    finally:
        d.kill()
    for when in ("renaming", "staging"):
        d = start(root, env)
        try:
            set_items(list(newer.items()) + list(since.items()))
            wait_written(root, {**newer, **since})
            paths = [e2e.store_path(root, USER_DB, "data_" + k) for k in keys]
            before = [inode(p) for p in paths]

            def begun():
                if when == "staging":
                    return bool(temp_files(root))
                return any(inode(p) != b for p, b in zip(paths, before))

            answer = restore_in_background("m.zip")
            kill_once(d, answer, begun, when)
            replaced = sum(1 for p, b in zip(paths, before) if inode(p) != b)
        finally:
            d.kill()
        d = start(root, env)
        try:
            read = answers(keys)
            restored = sum(1 for k in keys if read[k] == archived[k])
            left = sum(1 for k in keys if read[k] == newer[k])
            kept = sorted(k for k, v in answers(list(since)).items() if v)
            print(f"killed while {when}, {replaced} of {RENAMED} values replaced: after the start {restored} "
                  f"restored, {left} as they were, {len(kept)} of {SINCE} keys set since kept")
            check(restored + left == RENAMED, f"{RENAMED - restored - left} values neither old nor restored")
            check(restored in (0, RENAMED), f"{restored} of {RENAMED} values restored: a mix")
            check(replaced == 0 or restored == RENAMED, "the start did not finish a restore that had begun to rename")
            check(len(kept) == (SINCE if restored == 0 else 0), f"{len(kept)} keys set since kept beside "
                  f"{restored} values restored")
            check(not temp_files(root), f"left by the killed restore: {temp_files(root)[:3]}")
        finally:
            d.kill()


MARK = "data/data/rc/restore_mark"  # of a restore cut short, relative to the data root


def mark_of(*fields):
    """A restore's mark as the daemon writes one: every field ended by NUL."""
    return b"".join(f.encode() + b"\0" for f in fields)


def case_restore_mark_foreign(root):
    """Marks of a restore cut short that no restore of this daemon writes, found by a start: a file outside the data
    root removed by its absolute path and by "../..", a file from outside put over a store's value, a user file put
    over a file outside. Each is refused whole: the start changes nothing, says so at Error, sets the mark aside
    beside its place ("restore_mark.refused", then ".refused.2" and on) and serves (each step was carried out)."""
    import shutil
    import tempfile
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env = {"PATH": reboot_that_succeeds(root)}
    d = start(root, env)
    try:
        set_items([("kept", "kept value")])
        wait_written(root, {"kept": "kept value"})
    finally:
        d.kill()
    outside = tempfile.mkdtemp(prefix="orvik-outside-")
    try:
        victim = os.path.join(outside, "victim")
        user = os.path.join(root, "data/user/file/u.txt")
        for path, text in ((victim, "outside\n"), (user, "a user's file\n")):
            with open(path, "w") as f:
                f.write(text)
        value = e2e.store_path(root, USER_DB, "data_kept")
        with open(value, "rb") as f:
            value_bytes = f.read()
        up = os.path.relpath(victim, root)  # "../.../victim"
        marks = [
            ("a removal by an absolute path", mark_of("remove", victim)),
            ("a removal by ..", mark_of("remove", up)),
            ("a file from outside put over a value", mark_of("put", victim, os.path.relpath(value, root))),
            ("a user file put over one outside", mark_of("put", os.path.relpath(user, root), up)),
        ]
        mark = os.path.join(root, MARK)
        for n, (what, text) in enumerate(marks):
            with open(mark, "wb") as f:
                f.write(text)
            d = start(root, env)
            try:
                check(not os.path.exists(mark), f"{what}: the mark is still in its place")
                aside = mark + (".refused" if n == 0 else f".refused.{n + 1}")
                with open(aside, "rb") as f:
                    check(f.read() == text, f"{what}: set aside as something else")
                for path, text_was in ((victim, b"outside\n"), (user, b"a user's file\n"), (value, value_bytes)):
                    with open(path, "rb") as f:
                        check(f.read() == text_was, f"{what}: {path} changed")
                check(answered("kept") == "kept value", f"{what}: the store's value changed")
                d.wait_line("the mark of a restore cut short is refused", 10)
            finally:
                d.kill()
    finally:
        shutil.rmtree(outside, ignore_errors=True)


def case_restore_mark_staged_gone(root):
    """A restore of 400 values killed as soon as its mark is written; then what a start of the previous version
    does meanwhile (it does not know the mark, and its stores remove the staged files as they open) and a value it
    writes. The next start cannot finish the restore: it removes nothing, every key set since the backup and the
    value written in between are kept, each value is its newer or its archived one, and the mark is discarded with
    the reason at Error (it logged "finished: 0 file(s) put in place, 40 removed", the keys the backup lacks gone)."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env = {"PATH": reboot_that_succeeds(root)}
    keys, archived, newer, since = renaming_items()
    mark = os.path.join(root, MARK)
    d = start(root, env)
    try:
        set_items(list(archived.items()))
        wait_written(root, archived)
        check(result("backup", {"args": {"file": "m.zip", "option": {"data": True}}}) == {}, "backup")
        set_items(list(newer.items()) + list(since.items()))
        wait_written(root, {**newer, **since})
        answer = restore_in_background("m.zip")
        kill_once(d, answer, lambda: os.path.exists(mark), "with its mark")
    finally:
        d.kill()
    # The previous version's start, in effect: its stores remove the staged files, and it writes a value.
    staged = temp_files(root)
    check(staged, "nothing was staged when the mark was seen")
    for path in staged:
        os.remove(path)
    with open(e2e.store_path(root, USER_DB, "data_between"), "w") as f:
        f.write(json.dumps("written in between"))
    d = start(root, env)
    try:
        check(not os.path.exists(mark), "the mark is still in its place")
        read = answers(keys)
        wrong = [k for k in keys if read[k] not in (newer[k], archived[k])]
        check(not wrong, f"{len(wrong)} values neither newer nor archived, e.g. {wrong[:3]}")
        kept = [k for k, v in answers(list(since)).items() if v == since[k]]
        check(len(kept) == SINCE, f"{SINCE - len(kept)} of the {SINCE} keys set since the backup removed")
        check(answered("between") == "written in between", "the value written in between")
        check(not temp_files(root), f"left by the restore: {temp_files(root)[:3]}")
        d.wait_line("a restore cut short cannot be finished", 10)
    finally:
        d.kill()


PRINT_LINE = 1300  # bytes of each line the programs print: 150 of them fill three chunks of 64 KiB


def start_lua(root, env):
    d = start(root, env)
    d.wait_line("Lua Server listening: 5180")
    return d


def print_lines(root, count, mark):
    """Runs a program on the single-VM port that prints `count` lines of PRINT_LINE bytes; once it has ended and its
    output is in the store, its task's id and output."""
    from lua_e2e import SINGLE, Client
    before = set(result("load_task_list").get("ids", []))
    c = Client(SINGLE)
    try:
        c.send(f'for i = 1, {count} do print(string.format("{mark} %05d ", i) .. string.rep("{mark}", '
               f'{PRINT_LINE - 9})) end print("{mark} done")\n')
        c.wait_either(f"{mark} done")
    finally:
        c.close()
    ids = []
    check(e2e.eventually(lambda: ids.extend(set(result("load_task_list").get("ids", [])) - before) or ids),
          "the program's task is not listed")
    task_id = ids[0]
    out = {}
    check(e2e.eventually(lambda: out.update(result("get_task_stdout", {"args": {"id": task_id}})) or out.get("done")),
          f"task {task_id} did not end")
    text = out["stdout"]
    check(text.count("\n") >= count, f"task {task_id} printed {text.count(chr(10))} lines")
    check(e2e.eventually(lambda: stored_output(root, task_id) == len(text.encode())),
          f"the output of task {task_id} is not stored: {stored_output(root, task_id)} of {len(text.encode())} bytes")
    return task_id, text


TMP_DB = os.path.join("data", "data", "rc", "tmp_db", "0")


def stored_output(root, task_id):
    """The bytes of the chunks of task `task_id`'s output in the task records' database."""
    total = 0
    for name in os.listdir(os.path.join(root, TMP_DB)):
        if name.startswith(f"stdout_{task_id:08X}_"):
            try:
                total += os.path.getsize(os.path.join(root, TMP_DB, name))
            except FileNotFoundError:
                pass
    return total


def task_record(task_id, state, output):
    """A task's record as the version before output chunks stored it: its fields 1 (id), 12 (state) and 17
    (stdout) in protobuf form."""
    def varint(n):
        out = bytearray()
        while True:
            out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
            n >>= 7
            if not n:
                return bytes(out)
    text = output.encode()
    return varint(1 << 3) + varint(task_id) + varint(12 << 3) + varint(state) + varint(17 << 3 | 2) + \
        varint(len(text)) + text


def case_restore_task_output(root):
    """Task 1 prints 150 lines (three chunks of 64 KiB), task 2 two; a backup of the temporary data, a wipe of it
    and a restart; two new tasks take ids 1 and 2 and print 300 and 100 lines; the backup restored and the daemon
    restarted, each task answers exactly the output it had. A backup as the version before output chunks wrote
    it (each record holding its task's output), restored over the store without a wipe, is read the same way."""
    import zipfile
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env = {"PATH": reboot_that_succeeds(root)}
    tmp = {"args": {"file": "a.zip", "option": {"tmp": True}}}
    d = start_lua(root, env)
    try:
        kept = dict([print_lines(root, 150, "a"), print_lines(root, 2, "b")])
        check(sorted(kept) == [1, 2], f"the tasks' ids: {sorted(kept)}")
        check(result("backup", tmp) == {}, "backup")
        check(result("clean", {"args": {"tmp": True}}) == {}, "clean")
    finally:
        d.kill()
    d = start_lua(root, env)
    try:
        newer = dict([print_lines(root, 300, "c"), print_lines(root, 100, "d")])
        check(sorted(newer) == [1, 2], f"the newer tasks' ids: {sorted(newer)}")
        check(result("restore", tmp) == {}, "restore")
    finally:
        d.kill()
    d = start_lua(root, env)
    try:
        for task_id, text in kept.items():
            got = result("get_task_stdout", {"args": {"id": task_id}})["stdout"]
            check(got == text, f"task {task_id} answers {len(got)} bytes, {got.count(chr(10))} lines "
                  f"({got[-40:]!r}), not its {len(text)} bytes")
        # The backup of the version before: its records hold their output; its info.json is this backup's.
        backups = os.path.join(root, "data", "user", "file", ".backup")
        with zipfile.ZipFile(os.path.join(backups, "a.zip")) as z:
            info = z.read("info.json")
        earlier = {1: "the earlier version's task 1\n" * 3000, 2: "the earlier version's task 2\n"}
        with zipfile.ZipFile(os.path.join(backups, "earlier.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            for name in ("tmp/", "tmp/tmp_db/", "tmp/tmp_db/0/"):
                z.writestr(name, b"")
            for task_id, text in earlier.items():
                z.writestr(f"tmp/tmp_db/0/task_{task_id:08X}", task_record(task_id, 3, text))
            z.writestr("info.json", info)
        check(result("restore", {"args": {"file": "earlier.zip", "option": {"tmp": True}}}) == {}, "restore")
    finally:
        d.kill()
    d = start_lua(root, env)
    try:
        for task_id, text in earlier.items():
            got = result("get_task_stdout", {"args": {"id": task_id}})["stdout"]
            check(got == text, f"task {task_id} of the earlier version answers {len(got)} bytes ({got[-40:]!r}), "
                  f"not its {len(text)} bytes")
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-restore-"))
