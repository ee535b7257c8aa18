"""End-to-end cases of the stores through the exit and a disk another program tampers with: on a data root (a small
tmpfs in a mount namespace of the case's own) whose reserve file another program emptied before it filled the disk,
no change is acknowledged without the room to write it: two writers' acknowledged changes all read back after a
SIGTERM with the disk still full and a restart, and changes are taken again once the space is freed.
Usage: exit_stores_e2e.py <case>; exit status as e2e.py."""
import os
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import GRACE, NEVER, call, check, needs_root  # noqa: E402
from data_e2e import fill, in_mount_namespace, stalled  # noqa: E402
from restart_e2e import HTTP, result, start  # noqa: E402

NO_SPACE = "the stores cannot write to the disk (No space left on device): try again once they can"


ITEM = 64 * 1024  # characters of each set_item value
WRITERS = 2
EACH = 10
DISK = 32 * 1024 * 1024  # the data root's tmpfs: room for the stores' reserve of 16 MiB and more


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
    data = os.path.join(root, "data")
    os.makedirs(data)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK}", "tmpfs", data], check=True)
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
            d.proc.send_signal(signal.SIGTERM)
            code = d.wait_exit(GRACE + NEVER)
            check(code == signal.SIGTERM, f"status {code} after SIGTERM:\n{d.output()[-3000:]}")
            check(not stalled(d.output()), f"the exit lost changes:\n{d.output()[-3000:]}")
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


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-exit-stores-"))
