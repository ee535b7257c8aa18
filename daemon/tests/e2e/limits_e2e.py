"""End-to-end cases of the robot handle's number and limit checks on the simulated arm (orvikd -s under a
temporary data root): a rotation that is not finite, a joint target beyond the joint limits and a tool point
with an infinite angle are refused through JSON-RPC (port 3020), gRPC (5181) and Lua (5180), and the arm does
not move; a refused tool point leaves the one in force, across a restart.
Usage: limits_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Failed, call, check, store_path  # noqa: E402
from grpc_public1_e2e import HTTP, Public, joints, kin, near, powered, result, start, wait_joints  # noqa: E402
from lua_e2e import SINGLE, Client  # noqa: E402

START = [0.5, 0.0, 1.57, 0.0, 1.57, 0.0]


def number(v):
    """A number as the refusals write it: the shortest form, whole numbers without ".0"."""
    text = repr(float(v))
    return text[:-2] if text.endswith(".0") else text


def error_of(method, params):
    r = call(HTTP, method, params)
    check("error" in r, f"{method} {params} answered {r}")
    check(r["error"].get("code") == -32001, f"{method}: {r}")
    return r["error"]["message"]


def still(before, seconds=0.5, what=""):
    """The joints stay at `before` for `seconds`, watched every 20 ms."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        now = joints()
        check(near(now, before, 1e-6), f"the arm moved {what}: {before} -> {now}")
        time.sleep(0.02)


def at_start():
    powered()
    result("move_joint", {"args": {"pose": {"kind": "JOINT", "joint": {"joint": START}},
                                   "param": {"velocity": 1, "acc": 2}}})
    result("wait_move")
    return wait_joints(START)


def case_limits_nan_rotation(root):
    """move_linear to the tool's own position with a NaN quaternion "w" is an error and the arm stays (it used to
    re-orient the tool to the identity rotation)."""
    d = start(root)
    try:
        before = at_start()
        position = kin()["actual_tcp_pose"]["position"]
        message = error_of("move_linear", {"args": {
            "pose": {"kind": "CARTESIAN", "cart": {"position": position,
                                                   "rotation": {"quaternion": {"w": "NaN", "i": 0, "j": 0, "k": 0}}}},
            "param": {"velocity": 0.2, "acc": 1}}})
        check(message == "error: rotation quaternion w of the target is NaN, not a finite number", message)
        still(before, what="after the NaN rotation")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_joint_beyond(root):
    """Joint 3 at 3 rad, beyond its limit, is refused with the limit named through JSON-RPC, gRPC MoveJ and Lua
    movej, and the arm stays (it used to drive into the joint-limit watch's emergency stop)."""
    d = start(root)
    try:
        import grpc
        import grpc_e2e
        before = at_start()
        limit = result("get_joints_limit")["joints"][2]["max_position"]
        check(limit < 3.0, f"joint 3's limit {limit} is not below 3")
        text = f"joint 3 of the target is 3, beyond its limit {number(limit)}"
        target = [0.5, 0.0, 3.0, 0.0, 1.57, 0.0]
        message = error_of("move_joint", {"args": {"pose": {"kind": "JOINT", "joint": {"joint": target}},
                                                   "param": {"velocity": 1, "acc": 2}}})
        check(message == "error: " + text, message)
        still(before, what="after move_joint")

        rc = Public(root)
        rc.status("MoveJ", 10, f'Custom("{text}")', joint_pose_to=target, pose_is_joint_angle=True, velocity=1.0,
                  acceleration=2.0)
        try:
            rc.stream("MovePTStream", [rc.req("MovePTStream", duration=0.5, q=before),
                                       rc.req("MovePTStream", duration=0.0, q=before)])
            raise Failed("a stream with a point of no duration answered OK")
        except grpc.RpcError as e:
            grpc_e2e.expect_status(e, 10, 'Custom("duration of the point is 0, not above 0")')
        still(before, 0.3, what="after gRPC")

        c = Client(SINGLE)
        time.sleep(0.3)
        c.send("program_begin(1)\ndisable_auto_sync()\n"
               "print('beyond', pcall(movej, {j1 = 0.5, j2 = 0, j3 = 3, j4 = 0, j5 = 1.57, j6 = 0}, 2, 1))\n"
               "print('done')\nprogram_end")
        out = c.wait("done", 30)
        check(f'beyond\tfalse\tCustom("{text}")\t' in out, f"Lua: {out[-2000:]!r}")
        c.close()
        still(before, what="after Lua")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def numbers_of(value, path=""):
    """The numeric leaves of a JSON value by their path."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            out.update(numbers_of(v, f"{path}/{k}"))
        return out
    if isinstance(value, list):
        out = {}
        for i, v in enumerate(value):
            out.update(numbers_of(v, f"{path}/{i}"))
        return out
    return {path: float(value)} if isinstance(value, (int, float)) else {}


def same_pose(a, b):
    na, nb = numbers_of(a), numbers_of(b)
    return all(abs(na.get(k, 0.0) - nb.get(k, 0.0)) < 1e-9 for k in set(na) | set(nb))


def case_limits_tcp(root):
    """set_tcp with an infinite angle is refused and not applied; a valid tool point set afterwards is the one in
    force after a restart on the same data root (the refused one used to be applied as the identity and not
    stored, so the next start used another tool)."""
    d = start(root)
    try:
        message = error_of("set_tcp", {"args": {"position": {"x": 0, "y": 0, "z": 0.05},
                                                "rotation": {"euler_zyx": {"x": 0, "y": "inf", "z": 0}}}})
        check(message == "error: rotation euler_zyx y of the tool point is inf, not a finite number", message)
        check(result("set_tcp", {"args": {"position": {"x": 0, "y": 0, "z": 0.1}}}) == {}, "set_tcp")
        message = error_of("set_tcp", {"args": {"position": {"x": 0, "y": 0, "z": 0.2},
                                                "rotation": {"quaternion": {"w": "-inf", "i": 0, "j": 0, "k": 0}}}})
        check(message == "error: rotation quaternion w of the tool point is -inf, not a finite number", message)
        before = result("get_tcp")
        check(abs(before.get("position", {}).get("z", 0) - 0.1) < 1e-12, f"the tool point in force: {before}")
        # The store writes behind: wait for the record before the daemon goes.
        path = store_path(root, "/data/user/cfg", "kinematic/tcp")
        end = time.monotonic() + 10
        while True:
            try:
                with open(path) as f:
                    if "0.1" in f.read():
                        break
            except FileNotFoundError:
                pass
            check(time.monotonic() < end, f"{path} was not written")
            time.sleep(0.1)
    finally:
        d.kill()
    d = start(root)
    try:
        after = result("get_tcp")
        check(same_pose(after, before), f"the tool point after the restart {after} is not the one before {before}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-limits-e2e-")


if __name__ == "__main__":
    sys.exit(main())
