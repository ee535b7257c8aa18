"""End-to-end cases of what survives a restart of orvikd on the same data root: pin directions set over JSON-RPC.
Usage: restart_e2e.py <case>; exit status as e2e.py."""
import os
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


def wait_until(cond, what, timeout=10):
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


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-restart-"))
