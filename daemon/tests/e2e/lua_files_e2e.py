"""End-to-end cases of the Lua program servers' files: programs whose files cannot be written, and the texts that
wait for their files while the disk takes no writes. orvikd in simulation-only mode (single-VM port 5180,
multi-VM port 3010) under a temporary data root, talked to with plain sockets.
Usage: lua_files_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import glob
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, check, needs_root, wait_served  # noqa: E402
from lua_e2e import MUL, SINGLE, Client  # noqa: E402
from data_e2e import MIB, SANITIZERS, fill, in_mount_namespace, rss, small_disk, stall_env  # noqa: E402

PROGRAMS = os.path.join("data", "user", "file", ".dir_", ".lua")  # the received programs' files, in the data root
FAILED_STORE = "failed to store program .raw."


def start(root, env=None):
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = Daemon(root, ["-s"], realtime=False, env=env)
    wait_served(d, 3020)
    d.wait_line("Lua Server listening: 5180")
    d.wait_line("Lua Mul Server listening: 3010")
    return d


def file_of(root, code):
    return os.path.join(root, PROGRAMS, ".raw." + hashlib.md5(code.encode()).hexdigest() + ".lua")


def each_prints(tag, count=3):
    """`count` distinct programs on each port, each sent on a new connection, each printing to its client; the
    programs sent."""
    codes = []
    for port in (SINGLE, MUL):
        for k in range(count):
            mark = f"{tag} {port} {k}"
            code = f"print('{mark}')\n"
            c = Client(port)
            try:
                c.send(code)
                c.wait(f"{mark}\t\n")
            finally:
                c.close()
            codes.append(code)
    return codes


def failed_stores(d):
    return [l for l in d.output().splitlines() if FAILED_STORE in l]


def case_lua_files_unwritable(root):
    """Programs whose files cannot be written run and print on both ports, each sent on a new connection: with
    the programs' directory replaced by a file, then on a full disk (the data root on a small tmpfs, in a mount
    namespace of the case's own, that another program fills). Each failed write is logged with its reason; once
    the disk has room again a program's file is written."""
    needs_root()
    if in_mount_namespace("lua_files_unwritable"):
        return
    data = small_disk(root)
    try:
        d = start(root)
        try:
            programs = os.path.join(root, PROGRAMS)
            os.makedirs(programs, exist_ok=True)
            os.rename(programs, programs + ".aside")
            with open(programs, "w") as f:
                f.write("not a directory")
            codes = each_prints("no directory")
            check(e2e.eventually(lambda: len(failed_stores(d)) >= len(codes)),
                  f"{len(failed_stores(d))} failed writes logged for {len(codes)} programs:\n{d.output()[-3000:]}")
            os.remove(programs)
            os.rename(programs + ".aside", programs)

            filler = os.path.join(data, "filler")
            fill(filler)
            # The first store write that fails for want of space gives the stores' reserve back to the disk: let a
            # change take it, then fill what it left.
            reserve = os.path.join(data, "orvikd.reserve")
            e2e.call(3020, "set_item", {"args": {"key": "fills", "value": "x"}})
            check(e2e.eventually(lambda: os.stat(reserve).st_blocks == 0), "the stores' reserve was not given back")
            fill(filler + ".after")
            before = len(failed_stores(d))
            codes = each_prints("full disk")
            check(e2e.eventually(lambda: len(failed_stores(d)) >= before + len(codes)),
                  f"{len(failed_stores(d)) - before} failed writes logged for {len(codes)} programs on the full disk")
            odd = [l for l in failed_stores(d)[before:] if "No space left on device" not in l]
            check(not odd, f"failed without the disk's reason: {odd[:3]}")
            written = [c for c in codes if os.path.exists(file_of(root, c))]
            check(not written, f"files written on a full disk: {written}")
            print(f"{len(failed_stores(d))} programs whose files could not be written ran and printed")

            os.remove(filler)
            os.remove(filler + ".after")
            # A program that still runs keeps its file: with room again, it is written.
            c = Client(MUL)
            try:
                code = "print('room again') sleep_forever()\n"
                c.send(code)
                c.wait("room again\t\n")
                e2e.wait_file(file_of(root, code), code.strip())
            finally:
                c.close()
            check(d.proc.poll() is None, "the daemon ended")
        finally:
            d.kill()
    finally:
        subprocess.run(["umount", "-l", data])


BOUND = 32 * MIB  # lua::task::kUnwrittenPerPeer
FLOODERS = 8  # connections of the flooding address
# Programs each of them sends: 64 MiB in all, twice the bound, so that at least half of them meet it. Every byte
# goes through the one framer thread, several copies each: 128 MiB took five minutes on a machine loaded six
# times over. Under the thread sanitizer, where memory is not judged, 48 MiB: past the bound all the same.
FLOOD_PROGRAMS = 6 if e2e.TSAN else 8
PROGRAM = MIB  # bytes of each, framed
HEAD = "program_begin(0, 1)\n"
TAIL = "program_end"
REFUSAL = re.compile(r"lua program of (\d+) bytes refused: the programs from 127\.0\.0\.2 waiting for their files "
                     r"to be written hold (\d+) bytes, and at most (\d+) may wait; send it again once they are "
                     r"written\r\n")


def big_program(c, n):
    """A framed program of PROGRAM bytes that prints its mark, distinct for each `c` and `n`."""
    text = f"print('big {c} {n}')\n--[["
    return HEAD + text + "x" * (PROGRAM - len(HEAD) - len(text) - len(TAIL) - 3) + "]]\n" + TAIL


CODE = PROGRAM - len(HEAD) - len(TAIL)  # bytes of each program's text


def flooder(c, taken, refused, lines):
    """Sends FLOOD_PROGRAMS programs on one connection from 127.0.0.2, each once the one before has printed or been
    refused; counts them in taken[c] and refused[c], and adds the refusals' numbers to `lines`."""
    client = Client(SINGLE, source="127.0.0.2")
    try:
        for n in range(FLOOD_PROGRAMS):
            client.send(big_program(c, n))
            mark = f"big {c} {n}\t\n".encode()
            end = time.monotonic() + e2e.NEVER
            with client.cond:
                while True:
                    found = REFUSAL.findall(client.data.decode(errors="replace"))
                    if len(found) > refused[c]:
                        refused[c] = len(found)
                        lines.append(found[-1])
                        break
                    if mark in client.data:
                        taken[c] += 1
                        break
                    check(b"<eof>" not in client.data, f"connection {c} ended: {client.data[-300:]!r}")
                    check(time.monotonic() < end, f"program {n} of connection {c} neither ran nor was refused")
                    client.cond.wait(0.2)
    finally:
        client.close()


def case_lua_texts_bounded(root):
    """While the disk takes no renames, one address keeps 8 connections to the single-VM port sending distinct
    programs of 1 MiB: once the texts waiting for their files hold the address's bound (32 MiB), each further
    program is refused on its own connection with the reason, and the daemon's resident memory grows by no more
    than the bound and a stated margin. Another address's program runs meanwhile. Once the disk takes writes
    again, the waiting texts leave as their files are written and the address's programs are taken again."""
    env, stall = stall_env(root)
    if "address" in SANITIZERS:
        # The address sanitizer keeps freed memory in a quarantine of 256 MiB for its checks: not the daemon's.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16")))
    d = start(root, env)
    try:
        open(stall, "w").close()  # from here on nothing under the data root is renamed into place
        pid = d.proc.pid
        before = rss(pid)
        peak = before
        taken = [0] * FLOODERS
        refused = [0] * FLOODERS
        lines = []
        errors = []

        def run(c):
            try:
                flooder(c, taken, refused, lines)
            except Exception as e:  # noqa: BLE001 -- raised below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(c,)) for c in range(FLOODERS)]
        began = time.monotonic()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss(pid))
            time.sleep(0.05)
        if errors:
            raise errors[0]
        grown = peak - before
        print(f"{sum(taken)} programs taken and {sum(refused)} refused in {time.monotonic() - began:.1f} s; "
              f"resident memory grew by {grown / MIB:.0f} MiB")
        check(sum(refused) > 0, f"none of {sum(taken)} programs of 1 MiB was refused while their files waited")
        check(sum(taken) <= BOUND // CODE, f"{sum(taken)} programs of 1 MiB taken while their files waited")
        odd = [l for l in lines if int(l[0]) != CODE or int(l[1]) + CODE <= BOUND or int(l[2]) != BOUND]
        check(not odd, f"refusals that do not add up: {odd[:3]}")
        # The bound, and beyond it: per connection 4 MiB (the program being read and framed, and its copy while
        # it is refused), 64 MiB for the allocator's own, and the address sanitizer's quarantine (set above). The
        # thread sanitizer's shadow multiplies what the process touches: there the growth is only reported.
        margin = FLOODERS * 4 * MIB + 64 * MIB + (16 * MIB if "address" in SANITIZERS else 0)
        check(grown <= BOUND + margin or "thread" in SANITIZERS,
              f"resident memory grew by {grown / MIB:.0f} MiB, beyond the bound {BOUND // MIB} MiB and the margin "
              f"{margin // MIB} MiB")
        other = Client(SINGLE, source="127.0.0.3")  # another address has a share of its own
        try:
            other.send("print('other address')\n")
            other.wait("other address\t\n")
        finally:
            other.close()
        os.remove(stall)
        # The waiting texts leave as their files are written (all kept: they are within the files' bound), and
        # then the address's programs are taken again.
        files = os.path.join(root, PROGRAMS, ".raw.*.lua")
        check(e2e.eventually(lambda: len(glob.glob(files)) == sum(taken) + 1),
              f"{len(glob.glob(files))} files of {sum(taken)} programs taken and another address's written")
        again = Client(SINGLE, source="127.0.0.2")
        try:
            again.send(big_program(FLOODERS, 0))
            got = again.wait_either(f"big {FLOODERS} 0\t\n", "refused: ")
            check(got != "refused: ", f"refused once the files were written: {again.text()[-300:]!r}")
        finally:
            again.close()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        if os.path.exists(stall):
            os.remove(stall)
        d.kill()


class Drain(Client):
    """A connection to a Lua port whose output is counted and dropped, or not read at all (`read` False), so that a
    program that prints without end costs the test nothing."""

    bytes = 0

    def _read(self):
        self.sock.settimeout(None)
        while True:
            try:
                b = self.sock.recv(1 << 20)
            except OSError:
                return
            if not b:
                return
            self.bytes += len(b)


PRINTS = 'local s = string.rep("x", 1000) while true do print(s) end\n'
NOTE = re.compile(r"\[(\d+) bytes of earlier output dropped\]\n")
TMP_DB = os.path.join("data", "data", "rc", "tmp_db", "0")  # the task records' database, in the data root


def stored(root, task_id):
    """What the task records' database holds of task `task_id`: the bytes of its record and its output's chunks,
    and the bytes of all it printed that its stored output reaches (its last chunk's end: chunks of 64 KiB of all
    it printed, numbered from its first byte; or its record's size, where its output is stored within it)."""
    names = (f"task_{task_id:08X}", f"stdout_{task_id:08X}_")
    total, reach = 0, 0
    for name in os.listdir(os.path.join(root, TMP_DB)):
        if name == names[0] or name.startswith(names[1]):
            try:
                size = os.stat(os.path.join(root, TMP_DB, name)).st_size
            except FileNotFoundError:
                continue
            total += size
            # A chunk's number ends its key (after the record's tag, where it has one).
            reach = max(reach, int(name.rsplit("_", 1)[1], 16) * 64 * 1024 + size if name != names[0] else size)
    return total, reach


def ended(root, task_id):
    """Whether task `task_id`'s stored record is in a final state (Success, Interrupt, Fail): its field 12, read
    from the protobuf record without its output."""
    try:
        with open(os.path.join(root, TMP_DB, f"task_{task_id:08X}"), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return False

    def varint(at):
        n, shift = 0, 0
        while True:
            b = data[at]
            n |= (b & 0x7F) << shift
            at, shift = at + 1, shift + 7
            if b < 0x80:
                return n, at

    at, state = 0, 0
    while at < len(data):
        key, at = varint(at)
        kind = key & 7
        if kind == 0:
            value, at = varint(at)
            if key >> 3 == 12:
                state = value
        elif kind == 2:
            size, at = varint(at)
            at += size
        else:
            at += 8 if kind == 1 else 4
    return state in (3, 4, 5)


def set_items(stop, answers, errors):
    """set_item calls one after the other on one HTTP connection until `stop` is set; the answers in `answers`."""
    import http.client
    conn = None
    n = 0
    while not stop.is_set():
        n += 1
        body = json.dumps({"jsonrpc": "2.0", "id": n, "method": "set_item",
                           "params": {"args": {"key": f"beside {n % 64}", "value": str(n)}}})
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", 3020, timeout=e2e.NEVER)
            conn.request("POST", "/", body, {"Content-Type": "application/json"})
            answers.append(json.loads(conn.getresponse().read()).get("result", "refused"))
        except (OSError, http.client.HTTPException, ValueError) as e:
            errors.append(e)
            conn = None


def case_lua_output_bounded(root):
    """Programs that print without end: three on the multi-VM port (two whose clients read nothing), one there
    after disable_auto_sync() (which prints far faster, until the endless-loop guard ends it), and one on the
    single-VM port, whose client leaves while it prints. Each task keeps its newest MiB of output after a note
    that counts the rest, stores no more than its window (twice that while the window moves on), and the daemon's
    resident memory grows by no more than a stated margin; another client's set_item calls are all answered {}
    meanwhile. Stopped, each task's stored output is within its window and reads back, after a restart, as the
    task kept it."""
    env = {}
    if "address" in SANITIZERS:
        # The address sanitizer keeps freed memory in a quarantine for its checks: not the daemon's.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16")))
    d = start(root, env)
    clients = []
    stop = threading.Event()
    try:
        pid = d.proc.pid
        clients = [Drain(MUL), Drain(MUL), Drain(MUL, read=False), Drain(MUL, read=False), Drain(SINGLE)]
        check(e2e.eventually(lambda: d.output().count("new lua mul client from") >= 4), "the Lua states were not built")
        before = rss(pid)
        answers, errors = [], []
        beside = threading.Thread(target=set_items, args=(stop, answers, errors))
        beside.start()
        for k, c in enumerate(clients):
            c.send("disable_auto_sync() " + PRINTS if k == 0 else PRINTS)

        def tasks():
            return e2e.call(3020, "load_running_tasks")["result"].get("tasks", [])

        seen = set()

        def all_seen():
            seen.update(t["id"] for t in tasks())
            return len(seen) == len(clients)

        check(e2e.eventually(all_seen), f"{len(seen)} of {len(clients)} programs ran")
        ids = sorted(seen)
        # Each prints twice what its task keeps (or is ended by the guard), as far as the store shows (read there:
        # the tasks' output in answers would cost the daemon more than their printing), judged on progress:
        # beside other work a program may print a few KiB a second.
        target = 2 * MIB
        peak, most, last, progress = before, 0, -1, time.monotonic()
        while True:
            now = {i: stored(root, i) for i in ids}
            peak = max(peak, rss(pid))
            most = max([most] + [n[0] for n in now.values()])
            least = min((n[1] for i, n in now.items() if not ended(root, i)), default=target)
            total = sum(n[1] for n in now.values())
            if least >= target:
                break
            if clients[-1].sock.fileno() >= 0 and least >= target // 2:
                clients[-1].close()  # the single-VM program prints on, read by nobody
                half = rss(pid)  # each task keeps a full window from here on
            if total > last:
                last, progress = total, time.monotonic()
            check(time.monotonic() - progress < e2e.NEVER, f"no program printed for {e2e.NEVER} s: {least} bytes")
            time.sleep(0.2)
        stop.set()
        beside.join()
        outputs = [e2e.call(3020, "get_task_stdout", {"args": {"id": i}})["result"] for i in ids]
        refused = [a for a in answers if a != {}]
        after = rss(pid)
        print(f"{len(ids)} programs printed {least / MIB:.1f} MiB or more each ({total / MIB:.0f} MiB in all); "
              f"{len(answers)} set_item calls beside them; resident memory {before / MIB:.0f} MiB, "
              f"{half / MIB:.0f} MiB half way, {after / MIB:.0f} MiB at the end, at most {peak / MIB:.0f} MiB; "
              f"at most {most / 1024:.0f} KiB of a task stored")
        check(not errors, f"set_item calls failed: {errors[:3]}")
        check(not refused and answers, f"{len(refused)} of {len(answers)} set_item calls not answered {{}}: "
              f"{refused[:3]}")
        for i, o in zip(ids, outputs):
            m = NOTE.match(o["stdout"])
            check(m is not None, f"task {i}'s output has no note: {o['stdout'][:80]!r}")
            check(len(o["stdout"]) - m.end() <= MIB, f"task {i} keeps {len(o['stdout']) - m.end()} bytes")
        check(most <= 2 * MIB + 64 * 1024, f"a task stored {most} bytes")
        # Per task its window and the store's copy of it, the programs' Lua states, and the allocator's own (the
        # address sanitizer's keeps much of what was freed, and its quarantine); none of it grows once the windows
        # are full. The thread sanitizer's shadow multiplies what the process touches: there it is only reported.
        margin = 64 * MIB + (64 * MIB if "address" in SANITIZERS else 0)
        check(peak - before <= margin or "thread" in SANITIZERS,
              f"resident memory grew by {(peak - before) / MIB:.0f} MiB, beyond the margin {margin // MIB} MiB")
        check(after - half <= 32 * MIB or "thread" in SANITIZERS,
              f"resident memory grew by {(after - half) / MIB:.0f} MiB while the tasks' windows were full")

        for i in ids:
            check(e2e.call(3020, "cancel_task", {"args": {"id": i}}).get("result") == {}, f"cancel_task {i}")
        check(e2e.eventually(lambda: not tasks()), "the programs did not end")
        for i in ids:
            check(e2e.eventually(lambda: stored(root, i)[0] <= MIB + 1024), f"task {i} stored "
                  f"{stored(root, i)[0]} bytes once it ended")
        kept = {i: e2e.call(3020, "get_task_stdout", {"args": {"id": i}})["result"]["stdout"] for i in ids}
        check(d.proc.poll() is None, "the daemon ended")
        d.proc.send_signal(signal.SIGTERM)  # the stores write what they hold
        d.wait_exit(e2e.NEVER)
    finally:
        stop.set()
        for c in clients:
            c.close()
        d.kill()
    d = start(root)
    try:
        for i in ids:
            again = e2e.call(3020, "get_task_stdout", {"args": {"id": i}})["result"]["stdout"]
            check(again == kept[i], f"task {i}'s output after a restart: {len(again)} bytes, {again[:80]!r}, not "
                  f"{len(kept[i])} bytes, {kept[i][:80]!r}")
    finally:
        d.kill()


def start_by_name(code):
    """The answer to a start of the received program `code` by its name (a waiting task of the empty directory)
    over JSON-RPC."""
    name = ".raw." + hashlib.md5(code.encode()).hexdigest()
    return e2e.call(3020, "start_task", {"args": {"name": name, "dir": "", "kind": "LUA", "is_parallel": False,
                                                   "loop_to": 1, "params": []}})


def started_by_name(code):
    """Starts the received program `code` by its name and waits for its end; its record and its output."""
    r = start_by_name(code)
    check("result" in r, f"start_task: {r}")
    tid = r["result"]["id"]
    done = lambda: e2e.call(3020, "get_task_stdout", {"args": {"id": tid}})["result"]
    check(e2e.eventually(lambda: done().get("done", False)), f"task {tid} never ended: {done()}")
    return e2e.call(3020, "load_task", {"args": {"id": tid}})["result"], done().get("stdout", "")


def case_lua_files_kept(root):
    """A program received on 5180 has ended and the daemon restarted: a task started by the program's name runs
    it. Beyond 256 files the oldest ended programs' files go, never that of a program still running; a start by
    a removed one's name is refused with a text that names the programs' directory and says it was removed, and
    creates no task."""
    d = start(root)
    first = "print('kept across a restart')\n"
    try:
        c = Client(SINGLE)
        c.send(first)
        c.wait("kept across a restart\t\n")
        c.close()
        e2e.wait_file(file_of(root, first), first.strip())
    finally:
        d.kill()
    d = start(root)
    try:
        record, out = started_by_name(first)
        check(record.get("state") == "SUCCESS" and "kept across a restart" in out, f"started by name: {record}, "
              f"output {out!r}")

        programs = os.path.join(root, PROGRAMS)
        waiting = Client(MUL, source="127.0.0.6")  # a machine of its own, never done
        held = "print('held') sleep_forever()\n"
        waiting.send(held)
        waiting.wait("held\t\n")
        client = Client(MUL)
        try:
            for n in range(257):
                client.send(f"print('once {n}')\n")
                client.wait(f"once {n}\t\n")
        finally:
            client.close()
        # 259 programs: the three oldest ended ones go, the first one among them (its file an earlier process's).
        names = lambda: glob.glob(os.path.join(programs, ".raw.*.lua"))
        gone = [first, "print('once 0')\n", "print('once 1')\n"]
        kept = [held, "print('once 2')\n", "print('once 256')\n"]
        state = lambda: (len(names()), [os.path.exists(file_of(root, code)) for code in gone + kept])
        check(e2e.eventually(lambda: state() == (256, [False] * 3 + [True] * 3)),
              f"files kept, and whether {gone + kept} are: {state()}")
        tasks = e2e.call(3020, "load_task_list")["result"].get("ids", [])
        r = start_by_name(first)
        said = (f"error: cannot read program {file_of(root, first)}: it was removed, as only the newest 256 "
                "received programs within 64 MiB are kept")
        check(r.get("error", {}).get("message") == said, f"started by a removed one's name: {r}")
        after = e2e.call(3020, "load_task_list")["result"].get("ids", [])
        check(after == tasks, f"tasks {tasks} before the refused start, {after} after")
        waiting.close()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-lua-files-e2e-"))
