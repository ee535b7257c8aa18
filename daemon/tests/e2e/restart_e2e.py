"""End-to-end cases of what survives a restart of orvikd on the same data root: pin directions set over JSON-RPC,
and changes made after a restore or wipe whose restart failed (a "reboot" stand-in first on PATH that exits 1).
Usage: restart_e2e.py <case>; exit status as e2e.py."""
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, call, check, needs_root, wait_served  # noqa: E402

HTTP = 3020


def start(root, env=None):
    d = Daemon(root, ["-s"], realtime=False, env=env)
    wait_served(d, HTTP)
    d.wait_line("finish init velmar", 60)
    return d


def wait_until(cond, what, timeout=e2e.NEVER):
    end = time.monotonic() + timeout
    while not cond():
        check(time.monotonic() < end, what)
        time.sleep(0.1)


def result(method, params=None):
    r = call(HTTP, method, params)
    check("result" in r, f"{method} {params}: {r}")
    return r["result"]


def case_dio_modes_kept(root):
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = start(root)
    try:
        check(result("get_dio_mode", {"args": {"pin": 1}}) == {"mode": "INPUT"}, "pin 1 before")
        check(result("set_dio_mode", {"args": {"pin": 1, "mode": "OUTPUT"}}) == {}, "set_dio_mode")
        check(result("set_dio_mode", {"args": {"pin": 3, "mode": "OUTPUT"}}) == {}, "set_dio_mode")
        check(result("get_dio_mode", {"args": {"pin": 1}}) == {"mode": "OUTPUT"}, "pin 1 set")
        check(result("get_dio_mode", {"args": {"pin": 3}}) == {"mode": "OUTPUT"}, "pin 3 set")
        # The store writes behind: wait until the list is on disk before the daemon is killed.
        path = e2e.store_path(root, "/data/user/cfg", "io/mode_0")
        wait_until(lambda: os.path.exists(path) and open(path).read().count("OUTPUT") == 2, "io/mode_0 written")
    finally:
        d.kill()
    d = start(root)
    try:
        for pin, mode in ((0, "INPUT"), (1, "OUTPUT"), (2, "INPUT"), (3, "OUTPUT")):
            got = result("get_dio_mode", {"args": {"pin": pin}})
            check(got == {"mode": mode}, f"pin {pin} after the restart: {got}\n{d.output()}")
    finally:
        d.kill()


def stand_in_reboot(root):
    """A "reboot" that only leaves a mark and exits 1, first on the daemon's PATH; that PATH."""
    bin_dir = os.path.join(root, "stand-in")
    os.makedirs(bin_dir)
    script = os.path.join(bin_dir, "reboot")
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\necho called >> {os.path.join(root, 'reboot-calls')}\nexit 1\n")
    os.chmod(script, 0o755)
    path = bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")
    # Never let the machine's own program run.
    check(shutil.which("reboot", path=path) == script, "the stand-in is not the first reboot on PATH")
    return path


def case_failed_restart(root):
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    env = {"PATH": stand_in_reboot(root)}
    d = start(root, env)
    try:
        check(result("set_item", {"args": {"key": "before", "value": "1"}}) == {}, "set_item before")
        check(result("backup", {"args": {"file": "b.zip", "option": {"data": True, "config": True}}}) == {}, "backup")
        calls = [("restore", {"args": {"file": "b.zip", "option": {"data": True}}}),
                 ("clean", {"args": {"config": True}})]
        for n, (method, params) in enumerate(calls, 1):
            r = call(HTTP, method, params)
            err = r.get("error", {})
            check(err.get("code") == -32001 and "reboot exited with status 1" in err.get("message", ""),
                  f"{method} answered {r}")
            with open(os.path.join(root, "reboot-calls")) as f:
                check(f.read().count("called") == n, f"{method}: the stand-in was not run")
            d.wait_line(f"ERROR velmar::cmd::backup - {method}: the restart failed")
            check(result("set_item", {"args": {"key": f"after_{method}", "value": "kept"}}) == {}, "set_item after")
            wait_until(lambda: os.path.exists(e2e.store_path(root, "/data/user/db", f"data_after_{method}")),
                           f"the item set after {method} is not written")
    finally:
        d.kill()
    d = start(root, env)
    try:
        for key in ("before", "after_restore", "after_clean"):
            got = result("get_item", {"args": {"key": key}})
            check(got.get("key") == key and got.get("value") in ("1", "kept"), f"{key} after the restart: {got}")
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-restart-"))
