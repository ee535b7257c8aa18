"""End-to-end cases of the stores through the exit and a disk another program tampers with: from a SIGTERM on, a
restore and a wipe sent at once by two clients are refused with the exit's reason and change nothing (every key
keeps its newer value after the restart) while a change is still answered and kept; a restore under way when the
signal comes is answered either with that refusal, having changed nothing, or as done, with every file restored,
never with a plain failure, and the restart reads what the answer said; and on a data root (a small tmpfs in a
mount namespace of the case's own) whose reserve file another program emptied before it filled the disk, no change
is acknowledged without the room to write it: two writers' acknowledged changes all read back after a SIGTERM with
the disk still full and a restart, and changes are taken again once the space is freed.
Usage: exit_stores_e2e.py <case>; exit status as e2e.py."""
import errno
import json
import os
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import GRACE, NEVER, call, check, needs_root  # noqa: E402
from data_e2e import (fill, fill_files, in_mount_namespace, small_disk, stall_env, stores_held,  # noqa: E402
                      terminated_losing_nothing)
from restart_e2e import HTTP, result, stand_in_reboot, start  # noqa: E402

EXITING = "the controller is exiting: its stores are written first, and no file is written until it has restarted"
NO_SPACE = "the stores cannot write to the disk (No space left on device): try again once they can"
KEYS = 50
WEB = 3000


def archived(n):
    return f"archived{n}"


def newer(n):
    return f"newer{n}"


def set_all(value_of):
    for n in range(KEYS):
        check(result("set_item", {"args": {"key": f"k{n}", "value": value_of(n)}}) == {}, f"set_item k{n}")


def values():
    """Every key's value as the daemon answers it."""
    return [result("get_item", {"args": {"key": f"k{n}"}}).get("value") for n in range(KEYS)]


def exiting():
    """True once the web server says the daemon is exiting (it answers GET /exiting to the end)."""
    p = subprocess.run(["curl", "-s", "--max-time", "5", f"http://127.0.0.1:{WEB}/exiting"], capture_output=True,
                       text=True)
    return p.returncode == 0 and '"exiting":true' in p.stdout.replace(" ", "")


def at_once(*requests):
    """Sends every (method, params) over a connection of its own at the same time; their answers, in order."""
    answers = [None] * len(requests)

    def send(i, method, params):
        answers[i] = call(HTTP, method, params)

    threads = [threading.Thread(target=send, args=(i, *r)) for i, r in enumerate(requests)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def case_restore_refused_during_exit(root):
    """50 keys backed up, then set to newer values, SIGTERM: a restore and a wipe sent by two clients at once are
    refused with the exit's reason, no restart is tried, a set_item is still answered; the process ends with
    SIGTERM's status, and after a restart every key holds its newer value and the item set during the exit is
    there."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env = {"PATH": stand_in_reboot(root)}
    calls_file = os.path.join(root, "reboot-calls")
    d = start(root, env)
    try:
        set_all(archived)
        check(result("backup", {"args": {"file": "b.zip", "option": {"data": True, "config": True}}}) == {}, "backup")
        set_all(newer)
        d.proc.send_signal(signal.SIGTERM)
        check(e2e.eventually(exiting), "the daemon never said it was exiting")
        restore, clean = at_once(("restore", {"args": {"file": "b.zip", "option": {"data": True}}}),
                                 ("clean", {"args": {"data": True, "config": True}}))
        for method, r in (("restore", restore), ("clean", clean)):
            err = r.get("error", {})
            check(err.get("code") == -32001 and err.get("message") == EXITING, f"{method} during the exit: {r}")
        check(not os.path.exists(calls_file), "a restart was tried during the exit")
        # The grace is short on a busy machine: one key read back, and one change; the restart reads them all.
        check(result("get_item", {"args": {"key": "k0"}}).get("value") == newer(0), "k0 changed during the exit")
        check(result("set_item", {"args": {"key": "during", "value": "kept"}}) == {}, "set_item during the exit")
        code = d.wait_exit(GRACE + NEVER)
        check(code == signal.SIGTERM, f"status {code} after SIGTERM:\n{d.output()[-3000:]}")
    finally:
        d.kill()
    d = start(root, env)
    try:
        got = values()
        differ = [f"k{n}={v}" for n, v in enumerate(got) if v != newer(n)]
        check(not differ, f"{len(differ)} keys lost their newer values after the restart, e.g. {differ[:3]}")
        check(result("get_item", {"args": {"key": "during"}}).get("value") == "kept", "the item set during the exit")
    finally:
        d.kill()


FILES = 2000  # user files of the restore under way at the signal: it writes them for a while


def case_restore_at_the_signal(root):
    """A restore of 50 keys and 2,000 user files under way when SIGTERM comes (once it holds the stores): it is
    answered with the exit's refusal, every key and file as it was, or as done, every key and file restored, never
    with another failure and never with a restart tried; the process ends with SIGTERM's status, and the restart
    reads what the answer said, with nothing the restore wrote beside the files left behind."""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env = {"PATH": stand_in_reboot(root)}
    calls_file = os.path.join(root, "reboot-calls")
    fill_files(root, FILES)
    many = os.path.join(root, "data", "user", "file", "many")
    d = start(root, env)
    try:
        set_all(archived)
        r = e2e.post(HTTP, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "backup",
                                       "params": {"args": {"file": "f.zip", "option": {"data": True, "file": True}}}}),
                     900)
        check(r is not None and json.loads(r[1]).get("result") == {}, f"backup: {r}")
        set_all(newer)
        for sub in os.listdir(many):
            for f in os.listdir(os.path.join(many, sub)):
                with open(os.path.join(many, sub, f), "w") as out:
                    out.write("y")
        answer = []

        def restore():
            answer.append(e2e.post(HTTP, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "restore", "params": {
                "args": {"file": "f.zip", "option": {"data": True, "file": True}}}}), NEVER))

        t = threading.Thread(target=restore)
        t.start()
        check(e2e.eventually(stores_held), "the restore never held the stores")
        d.proc.send_signal(signal.SIGTERM)
        t.join()
        print(f"the restore under way at the signal answered {answer[0]}")
        # None: the process ended before the restore had written its files beside the old ones (on a busy machine
        # that can take longer than the grace); it put none in place then.
        done = None
        if answer[0] is not None:
            reply = json.loads(answer[0][1])
            err = reply.get("error", {})
            done = reply.get("result") == {}
            check(done or (err.get("code") == -32001 and err.get("message") == EXITING),
                  f"the restore under way at the signal answered {reply}")
        check(not os.path.exists(calls_file), "a restart was tried during the exit")
        code = d.wait_exit(GRACE + NEVER)
        check(code == signal.SIGTERM, f"status {code} after SIGTERM:\n{d.output()[-3000:]}")
    finally:
        d.kill()
    d = start(root, env)
    try:
        got = values()
        if done is None:
            done = got[0] == archived(0)
        want = [archived(n) if done else newer(n) for n in range(KEYS)]
        differ = [f"k{n}={v}" for n, v in enumerate(got) if v != want[n]]
        check(not differ, f"after the restart, {len(differ)} keys are not what the answer said, e.g. {differ[:3]}")
        contents = set()
        left = []
        for dirpath, _, files in os.walk(many):
            for f in files:
                if f.startswith("~tmp"):
                    left.append(f)
                    continue
                with open(os.path.join(dirpath, f)) as inp:
                    contents.add(inp.read())
        check(contents == {"x" if done else "y"}, f"the user files hold {sorted(contents)} after the restart")
        check(not left, f"what the restore wrote beside the files was left: {left[:3]}")
    finally:
        d.kill()


ITEM = 64 * 1024  # characters of each set_item value
WRITERS = 2
EACH = 10


def case_reserve_emptied(root):
    """The stores' reserve file emptied (truncated) by another program, which then fills the data root's tmpfs to
    the last byte: two clients setting ten items of 64 KiB each at once get each call acknowledged only where the
    stores had the room to write it, the rest refused with the system's reason; a SIGTERM with the disk still full
    loses nothing acknowledged, and after a restart, the disk full still, every acknowledged item reads back and
    changes are refused, until the space is freed."""
    needs_root()
    if in_mount_namespace("reserve_emptied"):
        return
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    data = small_disk(root)
    filler = os.path.join(data, "filler")
    reserve = os.path.join(data, "orvikd.reserve")
    acked = {}
    try:
        d = start(root)
        try:
            check(result("set_kin_factor", {"args": {"speed_factor": 50}}) == {}, "set_kin_factor before")
            e2e.wait_file(e2e.store_path(root, "/data/user/cfg", "kinematic/velocity_factor"), "50")
            check(os.path.getsize(reserve) == 16 << 20, "no reserve of 16 MiB")
            os.truncate(reserve, 0)
            fill(filler)
            refused = []
            lock = threading.Lock()

            def writer(c):
                for n in range(EACH):
                    key, value = f"w{c}_{n}", f"{n:04d}".ljust(ITEM, "v")
                    r = call(HTTP, "set_item", {"args": {"key": key, "value": value}})
                    with lock:
                        if r.get("result") == {}:
                            acked[key] = value
                        else:
                            refused.append((key, r.get("error", {})))

            threads = [threading.Thread(target=writer, args=(c,)) for c in range(WRITERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            print(f"{len(acked)} of {WRITERS * EACH} set_item calls acknowledged on the full disk")
            odd = [(k, e) for k, e in refused if e.get("code") != -32001 or NO_SPACE not in e.get("message", "")]
            check(not odd, f"refused without the stores' reason: {odd[:3]}")
            check(e2e.eventually(lambda: call(HTTP, "set_item", {"args": {"key": "late", "value": "x"}}).get(
                "error", {}).get("message", "").endswith(NO_SPACE)), "changes taken on the full disk")
            terminated_losing_nothing(d)
        finally:
            d.kill()
        d = start(root)  # the disk still full
        try:
            lost = [k for k, v in acked.items() if result("get_item", {"args": {"key": k}}).get("value") != v]
            check(not lost, f"{len(lost)} of {len(acked)} acknowledged changes lost, e.g. {lost[:3]}")
            check(result("get_kin_factor").get("speed_factor") == 50, "the speed factor stored before")
            err = call(HTTP, "set_item", {"args": {"key": "full", "value": "x"}}).get("error", {})
            check(err.get("code") == -32001 and NO_SPACE in err.get("message", ""),
                  f"a change taken without a reserve: {err}")
            os.remove(filler)
            check(e2e.eventually(lambda: call(HTTP, "set_item", {"args": {"key": "after", "value": "x"}}).get(
                "result") == {}), "set_item refused after the space was freed")
            check(e2e.eventually(lambda: os.stat(reserve).st_blocks * 512 >= 16 << 20),
                  "the reserve was not made whole again")
        finally:
            d.kill()
    finally:
        subprocess.run(["umount", "-l", data])


def waiting_reboot(root):
    """A "reboot" first on the daemon's PATH that marks the file `called` in `root` and then waits for the file
    `gate` there (a restart under way that does not end before the exit), exiting 1 once it appears (or after a
    minute); that PATH, the mark's path and the gate's path."""
    bin_dir = os.path.join(root, "waiting")
    os.makedirs(bin_dir)
    called, gate = os.path.join(root, "called"), os.path.join(root, "gate")
    script = os.path.join(bin_dir, "reboot")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\ntouch {called}\nn=0\nwhile [ ! -e {gate} ] && [ $n -lt 1200 ]; do sleep 0.05; "
                "n=$((n+1)); done\nexit 1\n")
    os.chmod(script, 0o755)
    return bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), called, gate


def case_restart_under_way_at_the_signal(root):
    """A clean and a restore whose restart is under way when SIGTERM comes (the "reboot" stand-in has started and
    does not end before the process does): each is answered as done while the daemon still runs, its files in
    place, and the restart reads what it did; the process ends with SIGTERM's status. (Before, the call waited
    for the reboot program's verdict and was never answered.)"""
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    for method, params, want in (("clean", {"args": {"data": True}}, None),
                                 ("restore", {"args": {"file": "b.zip", "option": {"data": True}}}, "before")):
        here = os.path.join(root, method)
        os.makedirs(here)
        path, called, gate = waiting_reboot(here)
        d = start(here, {"PATH": path})
        try:
            check(result("set_item", {"args": {"key": "k", "value": "before"}}) == {}, "set_item before")
            check(result("backup", {"args": {"file": "b.zip", "option": {"data": True}}}) == {}, "backup")
            check(result("set_item", {"args": {"key": "k", "value": "newer"}}) == {}, "set_item newer")
            answer = []

            def send():
                answer.append(e2e.post(HTTP, json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                                                         "params": params}), NEVER))
                answer.append(d.proc.poll() is None)

            t = threading.Thread(target=send)
            t.start()
            check(e2e.eventually(lambda: os.path.exists(called)), f"{method}: the restart never began")
            d.proc.send_signal(signal.SIGTERM)
            t.join()
            check(answer[0] is not None, f"{method} under way at the signal was not answered before the end")
            reply = json.loads(answer[0][1])
            check(reply.get("result") == {}, f"{method} under way at the signal answered {reply}")
            check(answer[1], f"{method} was answered only as the process ended")
            code = d.wait_exit(GRACE + NEVER)
            check(code == signal.SIGTERM, f"status {code} after SIGTERM:\n{d.output()[-3000:]}")
        finally:
            d.kill()
            open(gate, "w").close()
        d = start(here, {"PATH": path})
        try:
            got = result("get_item", {"args": {"key": "k"}}).get("value")
            check(got == want or (want is None and not got), f"after {method} and the restart, k is {got!r}")
        finally:
            d.kill()


CUT = 15 << 20  # what another program leaves of the reserve of 16 MiB
WRITTEN_LATE = 8  # set_item calls sent while the stores' pass is held up (as many are acknowledged as the bound takes)
LATE_ITEM = 8 * 1024


def fill_all(path):
    """Writes the file `path` until its file system takes no byte more (another program that takes every block the
    reserve's cut freed)."""
    with open(path, "ab", buffering=0) as f:
        for size in (1 << 20, 4096, 512):
            try:
                while f.write(b"f" * size):
                    pass
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise


def case_reserve_cut_unwritten(root):
    """Changes acknowledged while the stores' pass is held up (the disk stalls its renames) are still unwritten
    when another program cuts the reserve file to 15 MiB and takes what that freed, filling the data root's tmpfs (in
    a mount namespace of the case's own): the next change finds the reserve short, cannot make it whole and is
    refused with the system's reason. Once the disk goes on, the pass that fails for space gives back the 15 MiB the
    reserve still holds and writes every acknowledged change in them; a SIGTERM with the disk still full loses
    nothing, and after a restart every acknowledged item reads back while changes are refused."""
    needs_root()
    if in_mount_namespace("reserve_cut_unwritten"):
        return
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env, stall = stall_env(root)
    data = small_disk(root)
    reserve = os.path.join(data, "orvikd.reserve")
    acked = {}

    def unwritten():
        """The acknowledged items whose files do not hold their values."""
        left = []
        for key, value in acked.items():
            try:
                with open(e2e.store_path(root, "/data/user/db", f"data_{key}")) as f:
                    if f.read().strip() == json.dumps(value):
                        continue
            except FileNotFoundError:
                pass
            left.append(key)
        return left

    try:
        d = start(root, env)
        try:
            check(result("set_kin_factor", {"args": {"speed_factor": 50}}) == {}, "set_kin_factor before")
            e2e.wait_file(e2e.store_path(root, "/data/user/cfg", "kinematic/velocity_factor"), "50")
            check(os.stat(reserve).st_blocks * 512 >= 16 << 20, "no reserve of 16 MiB")

            def queued_behind_the_stall():
                """Holds the disk's renames: the items store's pass takes the first change and waits at its rename,
                and the changes after it are acknowledged and queued behind it, as many as the stores' bound takes
                (a loaded disk measured slow gives a small one: the first refused waits for room in vain). True
                once one is queued; else the disk goes on, the round is written, and it is tried again."""
                open(stall, "w").close()
                taken = {}
                for n in range(WRITTEN_LATE):
                    key, value = f"late{len(acked) + n}", f"{n:04d}".ljust(LATE_ITEM, "v")
                    r = call(HTTP, "set_item", {"args": {"key": key, "value": value}})
                    if r.get("result") != {}:
                        check(r.get("error", {}).get("code") == -32001, f"set_item {key}: {r}")
                        break
                    taken[key] = value
                acked.update(taken)
                if len(taken) >= 2:
                    return True
                os.remove(stall)
                check(e2e.eventually(lambda: not unwritten()), f"a round not written: {unwritten()}")
                return False

            check(e2e.eventually(queued_behind_the_stall), "no change was ever queued behind a held pass")
            filler = os.path.join(data, "filler")
            fill_all(filler)

            def cut_and_taken():
                """Cuts the reserve and takes what that freed; True once the next change is refused. The stores may
                make the reserve whole again between the cut and the fill (they look every flush period): the change
                is acknowledged then, and the cut is made again."""
                os.truncate(reserve, CUT)
                fill_all(filler)
                key = f"short{len(acked)}"
                r = call(HTTP, "set_item", {"args": {"key": key, "value": "x"}})
                if r.get("result") == {}:
                    acked[key] = "x"
                    return False
                err = r.get("error", {})
                check(err.get("code") == -32001 and NO_SPACE in err.get("message", ""),
                      f"a change on a reserve cut on a full disk: {r}")
                return True

            check(e2e.eventually(cut_and_taken), "the stores made the reserve whole again at every cut")
            check(os.stat(reserve).st_blocks * 512 <= CUT, "the reserve is whole")
            os.remove(stall)
            check(e2e.eventually(lambda: not unwritten()),
                  f"acknowledged changes not written in the reserve's room: {unwritten()}")
            terminated_losing_nothing(d)
        finally:
            d.kill()
        d = start(root)  # the disk still without room for the reserve
        try:
            lost = [k for k, v in acked.items() if result("get_item", {"args": {"key": k}}).get("value") != v]
            check(not lost, f"{len(lost)} of {len(acked)} acknowledged changes lost, e.g. {lost[:3]}")
            err = call(HTTP, "set_item", {"args": {"key": "full", "value": "x"}}).get("error", {})
            check(err.get("code") == -32001 and NO_SPACE in err.get("message", ""),
                  f"a change taken without a reserve: {err}")
        finally:
            d.kill()
    finally:
        subprocess.run(["umount", "-l", data])


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-exit-stores-"))
