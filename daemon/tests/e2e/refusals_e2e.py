"""End-to-end cases of moves the simulated arm (orvikd -s under a temporary data root) refuses when it takes them,
through JSON-RPC (port 3020) and Lua (5180): a move refused at its take, and the move queued behind it, stay refused
for every wait that comes later, after another refusal and after a move that ran.
Usage: refusals_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import call, check  # noqa: E402
from grpc_public1_e2e import HTTP, joints, powered, result, start  # noqa: E402
from judging_e2e import ELBOW, cart, go, held_speed_move, limits_with, set_limits  # noqa: E402
from limits_e2e import forward, joint_pose, lua_once  # noqa: E402

# Judged from where the speed move leaves the arm, the elbow of the line bends to about 1.70.
WAY = "joint 3 of the way to the target reaches 1.7"
STOPPED = "Faild(Stopped)"


def refused_round(to, behind):
    """From ELBOW: the held speed move of joint 1, the line to `to` and a joint move to `behind`; the line is refused
    at its take and the joint move behind it fails as stopped, their waits answering so. The ids of the line and of
    the joint move."""
    go(ELBOW)
    held_speed_move()
    line = result("move_linear", {"args": {"pose": cart(to), "param": {"velocity": 0.1, "acc": 0.5}}}).get("id", 0)
    joint = result("move_joint", {"args": {"pose": joint_pose(behind), "param": {"velocity": 1, "acc": 2}}})
    joint = joint.get("id", 0)
    check(line != 0 and joint != 0, f"ids {line}, {joint}")
    still_refused(line, joint, "as they are refused")
    result("wait_move")
    return line, joint


def still_refused(line, joint, when):
    """wait_move of the line answers its refusal and of the joint move behind it Stopped, through JSON-RPC and Lua
    (wait_move(id) gives false); neither reads as done."""
    waited = call(HTTP, "wait_move", {"args": {"id": line}})
    check("error" in waited and WAY in waited["error"]["message"], f"wait_move of line {line} {when}: {waited}")
    waited = call(HTTP, "wait_move", {"args": {"id": joint}})
    check("error" in waited and STOPPED in waited["error"]["message"],
          f"wait_move of the joint move {joint} behind it {when}: {waited}")
    out = lua_once(f"print('line', wait_move({line}))\nprint('joint', wait_move({joint}))\n")
    check("line\tfalse" in out and "joint\tfalse" in out, f"Lua wait_move {when}: {out[-2000:]!r}")


def case_refused_at_take_kept(root):
    """From [0, 0, 1.57, 0, 1.57, 0] with joint 3's maximum at 1.575: the held speed move of joint 1, move_linear to
    the tool pose of [1.2, 0, 1.57, 0, 1.57, 0] (v 0.1, a 0.5), move_joint [0.3, 0, 1.5, 0, 1.57, 0], sent twice:
    each time the line is refused at its take and the joint move behind it stopped. After the second round the first
    round's waits still answer the refusal and Stopped (they answered {} and Lua wait_move true, though neither move
    ran), and so do both rounds' after a move that ran."""
    d = start(root)
    try:
        powered()
        configured = result("get_joints_limit")["joints"]
        go(ELBOW)
        set_limits(limits_with(configured, j3_max=1.575))
        to = forward([1.2, 0.0, 1.57, 0.0, 1.57, 0.0])
        behind = [0.3, 0.0, 1.5, 0.0, 1.57, 0.0]
        first = refused_round(to, behind)
        second = refused_round(to, behind)
        still_refused(*first, "after the second round")
        go(ELBOW)
        for ids, which in ((first, "first"), (second, "second")):
            still_refused(*ids, f"of the {which} round after a move that ran")
        check(max(joints()[2], 0) <= 1.575, f"the elbow at {joints()[2]}")
        check(result("get_robot_state").get("state") == "IDLE", "the arm is not idle")
        set_limits(configured)
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-refusals-e2e-")


if __name__ == "__main__":
    sys.exit(main())
