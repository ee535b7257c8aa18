"""End-to-end cases of how the simulated arm (orvikd -s under a temporary data root) judges a move's path before it
moves, through JSON-RPC (port 3020), gRPC (5181) and Lua (5180), the arm watched through get_kin_data every 20 ms.
What follows a Cartesian move is planned from where its path really ends: a line that turns the wrist over on its
way, then a joint move, both run (the joint move was stopped at its first cycle). A path is judged whole however
long, and a narrowing under its bulge while it runs is refused as one its way lies beyond. A singularity-robust line,
a line queued behind a speed move (judged when it is taken) and a path a joint cannot follow at the move's own speed
are refused before anything moves, never ended by a watch. A line queued behind a speed move held for a time runs
after it, and a wait for it answers once it has.
Usage: judging_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import json
import math
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import call, check  # noqa: E402
from grpc_public1_e2e import HTTP, Public, joints, near, powered, result, start, wait_joints  # noqa: E402
from limits_e2e import calm, error_of, forward, joint_pose, listed, lua_list, lua_once  # noqa: E402

WRIST = [0.5, -0.3, 1.8, 0.3, 0.3, 0.0]
# Where the line beside the wrist singularity takes the arm, its wrist turned over on the way.
WRIST_END = [0.3841, -0.8476, 1.9997, 3.4094, 0.2954, -2.7445]
ELBOW = [0.0, 0.0, 1.57, 0.0, 1.57, 0.0]


def go(q):
    result("move_joint", {"args": {"pose": joint_pose(q), "param": {"velocity": 1, "acc": 2}}})
    result("wait_move")
    return wait_joints(q, timeout=e2e.NEVER)


def held_speed_move():
    """speed_joint of joint 1 at 0.005 rad/s held 3 s, which leaves joint 1 about 0.015 rad further: long enough
    that a move sent next arrives while it runs, however loaded the machine, and is judged when it is taken."""
    result("speed_joint", {"args": {"speed": {"joint": [0.005, 0, 0, 0, 0, 0]}, "param": {"acc": 1.0, "time": 3.0}}})


def cart(pose):
    return {"kind": "CARTESIAN", "cart": pose}


def wrist_target(off=0.02):
    """The tool pose of [0.5, -0.3, 1.8, 0.3, -0.3, 0] moved `off` m in y."""
    to = forward([0.5, -0.3, 1.8, 0.3, -0.3, 0.0])
    to["position"]["y"] = to["position"].get("y", 0.0) + off
    return to


def arrives(target, what, tol=1e-3):
    """The arm reaches `target` (each joint within `tol`), never stopped on the way."""
    end = time.monotonic() + e2e.NEVER
    while not near(joints(), target, tol):
        check(result("get_robot_state").get("state") != "ESTOP", f"{what}: an emergency stop at {joints()}")
        check(time.monotonic() < end, f"{what}: joints {joints()} did not reach {target}")
        time.sleep(0.02)
    result("wait_move")
    check(result("get_robot_state").get("state") == "IDLE", f"{what}: {result('get_robot_state')}")


def limits_with(configured, **joints_at):
    """The configured limits with `j<n>_min` / `j<n>_max` (joint n from 1) replaced."""
    limits = [dict(j) for j in configured]
    for key, value in joints_at.items():
        joint, side = key[1:].split("_")
        limits[int(joint) - 1]["min_position" if side == "min" else "max_position"] = value
    return limits


# Where the circles of the judging cases start, and the limits of joint 1 held to the swing of their circle of 30
# turns (its searches near both limits make some 7,000 poses to judge).
CIRCLE_START = [0.0, 0.3, 1.2, 0.0, 1.57, 0.0]
CIRCLE_SWING = {"j1_min": -0.140426 - 2e-4, "j1_max": 0.133113 + 2e-4}


def set_limits(limits):
    check(result("set_joints_limit", {"args": {"joints": limits}}) == {}, f"set_joints_limit {limits}")


def case_judging_wrist_turn(root):
    """From [0.5, -0.3, 1.8, 0.3, 0.3, 0], move_linear (0.1 m/s) to the tool pose of [0.5, -0.3, 1.8, 0.3, -0.3, 0]
    moved 2 cm in y passes beside the wrist singularity and turns the wrist over; a move_joint to
    [0.5, -0.3, 1.8, 0.3, 0, 0] sent right behind it runs after it, without an emergency stop (it was stopped at
    its first cycle, joint 2 at 50 rad/s): through JSON-RPC, also with a blend radius, through gRPC MoveL then MoveJ
    and through Lua movel then movej. With joint 6's maximum at 0.3, which the line never comes near, the line is
    taken (it was refused for the solution of its target seeded from its start, 0.3971) and ends where its path
    does."""
    d = start(root)
    try:
        powered()
        configured = result("get_joints_limit")["joints"]
        behind = [0.5, -0.3, 1.8, 0.3, 0.0, 0.0]
        to = wrist_target()
        for radius in (0.0, 0.05):
            go(WRIST)
            result("move_linear", {"args": {"pose": cart(to), "param": {"velocity": 0.1, "acc": 1.0, "radius": radius}}})
            result("move_joint", {"args": {"pose": joint_pose(behind), "param": {"velocity": 1, "acc": 2}}})
            arrives(behind, f"JSON-RPC, blend radius {radius}")

        go(WRIST)
        rc = Public(root)
        rc("MoveL", pose_to=listed(to), velocity=0.1, acceleration=1.0)
        rc("MoveJ", joint_pose_to=behind, pose_is_joint_angle=True, velocity=1.0, acceleration=2.0)
        arrives(behind, "gRPC")

        go(WRIST)
        q = ", ".join(f"j{i + 1} = {v!r}" for i, v in enumerate(behind))
        out = lua_once(f"movel({lua_list(listed(to))}, 1.0, 0.1)\nlocal id = movej({{{q}}}, 2, 1)\n"
                       "print('lua', wait_move(id))\n")
        check("lua\ttrue" in out, f"Lua: {out[-2000:]!r}")
        arrives(behind, "Lua")

        go(WRIST)
        set_limits(limits_with(configured, j6_max=0.3))
        taken = call(HTTP, "move_linear", {"args": {"pose": cart(to), "param": {"velocity": 0.1, "acc": 1.0}}})
        check("result" in taken, f"the line under joint 6's maximum of 0.3: {taken}")
        arrives(WRIST_END, "with joint 6's maximum at 0.3", tol=1e-3)
        set_limits(configured)
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def circle(turns, start):
    """move_circular's arguments for `turns` turns of 0.05 m beside the tool at `start`, the tool turning 2 rad."""
    tool = forward(start)
    turned = forward(start[:5] + [start[5] + 2.0])
    p = tool["position"]

    def at(a, rotated):
        pose = dict(rotated)
        pose["position"] = {"x": p["x"] + 0.05 - 0.05 * math.cos(a), "y": p.get("y", 0.0) - 0.05 * math.sin(a),
                            "z": p["z"]}
        return cart(pose)

    return {"args": {"pose_via": at(1.0, tool), "pose": at(2.0, turned), "rad": turns * 2 * math.pi,
                     "param": {"velocity": 0.2, "acc": 1.0}}}


def case_judging_long_path(root):
    """From [0, 0.3, 1.2, 0, 1.57, 0], a circle of 30 turns of 0.05 m whose tool turns 2 rad on the way, with joint 1
    held to its own swing (its searches near both limits make some 7,000 poses to judge) and joint 6's maximum at
    2.03, which only the last turns pass: refused, naming how far joint 6 goes (it was taken, its walk cut after 1000
    poses, and ran into the joint-limit watch at 2.0477). With joint 6's maximum at 2.1 it is taken, and a narrowing
    to 2.03 while it runs is refused as one its way lies beyond (it was taken and passed). A circle of 250 turns is
    refused as too long to judge, nothing moving."""
    d = start(root)
    try:
        powered()
        configured = result("get_joints_limit")["joints"]
        start_q = CIRCLE_START
        before = go(start_q)
        set_limits(limits_with(configured, j6_max=2.03, **CIRCLE_SWING))
        head, tail = "error: joint 6 of the way to the target reaches ", ", beyond its limit 2.03"
        message = error_of("move_circular", circle(30, start_q))
        check(message.startswith(head) and message.endswith(tail), message)
        check(abs(float(message[len(head):-len(tail)]) - 2.0846) < 1e-3, message)
        calm(before, what="after the circle refused")

        set_limits(limits_with(configured, j6_max=2.1, **CIRCLE_SWING))
        result("move_circular", circle(30, start_q))
        check(e2e.eventually(lambda: not near(joints(), before, 1e-4)), "the circle did not start")
        narrowed = limits_with(configured, j6_max=2.03, **CIRCLE_SWING)
        message = error_of("set_joints_limit", {"args": {"joints": narrowed}})
        head = "error: joint 6 of a pending move's way is "
        check(message.startswith(head) and message.endswith(tail), message)
        result("stop_move")
        check(result("get_robot_state").get("state") == "IDLE", "the circle did not stop at rest")
        before = go(start_q)

        message = error_of("move_circular", circle(250, start_q))
        check("too long to judge" in message, message)
        calm(before, what="after the circle too long to judge")
        set_limits(configured)
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def answered(method, params, into, key):
    """Calls `method` and keeps its answer in `into[key]` (for a client of its own, on a thread)."""
    into[key] = call(HTTP, method, params)


def case_judging_limit_sets(root):
    """From [0, 0.3, 1.2, 0, 1.57, 0], with joint 1 held to the swing of the circle of 30 turns (its searches near both
    limits make some 7,000 poses to judge) and joint 6's maximum at 2.03: a second client sets the joint limits, and
    the Cartesian limit, again, unchanged, every 0.3 s while a third client's move_circular of that circle is judged,
    and a fourth client's move_joint is sent 0.2 s after it. The circle is refused naming how far joint 6 goes and the
    joint move is answered and runs, while the sets go on and are all taken (each set made the circle be judged again
    from its start, so that both stayed unanswered for as long as the sets went on)."""
    d = start(root)
    try:
        powered()
        configured = result("get_joints_limit")["joints"]
        start_q = CIRCLE_START
        go(start_q)
        limits = limits_with(configured, j6_max=2.03, **CIRCLE_SWING)
        set_limits(limits)
        cart = result("get_cart_limit")
        answers, sets, done = {}, [], threading.Event()

        def setter():
            while not done.is_set():
                sets.append(call(HTTP, "set_joints_limit", {"args": {"joints": limits}}))
                sets.append(call(HTTP, "set_cart_limit", {"args": cart}))
                time.sleep(0.3)

        clients = [threading.Thread(target=setter, daemon=True),
                   threading.Thread(target=answered, args=("move_circular", circle(30, start_q), answers, "circle"),
                                    daemon=True)]
        for c in clients:
            c.start()
            time.sleep(0.05)
        time.sleep(0.2)
        behind = start_q[:5] + [0.3]
        mover = threading.Thread(target=answered, daemon=True, args=(
            "move_joint", {"args": {"pose": joint_pose(behind), "param": {"velocity": 1, "acc": 2}}}, answers, "move"))
        mover.start()
        check(e2e.eventually(lambda: "circle" in answers and "move" in answers), f"unanswered: {answers}")
        done.set()
        clients[0].join(e2e.NEVER)
        message = answers["circle"].get("error", {}).get("message", "")
        head, tail = "error: joint 6 of the way to the target reaches ", ", beyond its limit 2.03"
        check(message.startswith(head) and message.endswith(tail), f"the circle: {answers['circle']}")
        check("result" in answers["move"], f"the joint move: {answers['move']}")
        arrives(behind, "the joint move behind the circle")
        check(len(sets) >= 2 and all(r.get("result") == {} for r in sets), f"the sets: {sets}")
        go(start_q)
        set_limits(configured)
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_judging_burst(root):
    """From [0, 0.3, 1.2, 0, 1.57, 0] with joint 1 held to the swing of the circle of 30 turns: twenty such circles
    (joint 6 free, some 7,000 poses each to judge) sent at once on one connection as a batch are all answered, and
    taken; then ten clients each send a circle of 250 turns, refused as too long to judge, and another client's
    move_joint sent right after them is answered and runs (each circle of 250 turns was refused only after 50,000
    poses walked, some 3.9 s, and the move waited behind all ten). Nothing moves before the joint move."""
    d = start(root)
    try:
        powered()
        configured = result("get_joints_limit")["joints"]
        start_q = CIRCLE_START
        go(start_q)
        set_limits(limits_with(configured, **CIRCLE_SWING))
        batch = [{"jsonrpc": "2.0", "id": i + 1, "method": "move_circular", "params": circle(30, start_q)}
                 for i in range(20)]
        r = e2e.post(HTTP, json.dumps(batch), timeout=e2e.NEVER)
        check(r is not None and r[0] == 200, f"the batch: {r}")
        answers = json.loads(r[1])
        check(len(answers) == 20 and all("result" in a for a in answers), f"the circles: {answers}")
        result("stop_move")
        check(e2e.eventually(lambda: result("get_robot_state").get("state") == "IDLE"), "the circles did not stop")
        go(start_q)

        answers = {}
        clients = [threading.Thread(target=answered, daemon=True,
                                    args=("move_circular", circle(250, start_q), answers, k)) for k in range(10)]
        for c in clients:
            c.start()
        time.sleep(0.1)
        behind = start_q[:5] + [0.3]
        answered("move_joint", {"args": {"pose": joint_pose(behind), "param": {"velocity": 1, "acc": 2}}}, answers,
                 "move")
        check("result" in answers["move"], f"the joint move: {answers['move']}")
        for c in clients:
            c.join(e2e.NEVER)
        for k in range(10):
            message = answers.get(k, {}).get("error", {}).get("message", "")
            check("too long to judge" in message, f"circle {k}: {answers.get(k)}")
        arrives(behind, "the joint move behind the circles too long to judge")
        set_limits(configured)
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_judging_unjudged_kinds(root):
    """From [0, 0, 1.57, 0, 1.57, 0] with joint 3's maximum at 1.575, the line to the tool pose of joint 1 at 1.2
    bends the elbow to about 1.71: Lua move_hybrid of it is refused naming the way (it ran into the joint-limit
    watch at 1.5845); a move_linear of it behind an endless speed_joint is taken, judged when it is taken and
    refused there, wait_move of it answers the refusal, and the elbow never passes 1.575 (it ran to 1.58 within the
    watch's margin and read as finished). Under the configured limits a line 3 mm beside the wrist singularity at
    0.1 m/s is refused naming joint 4 and the speed it would need (the speed watch stopped it), and a line across
    the front near the base axis as one without a solution (it ended in a trajectory error)."""
    d = start(root)
    try:
        powered()
        configured = result("get_joints_limit")["joints"]
        before = go(ELBOW)
        set_limits(limits_with(configured, j3_max=1.575))
        to = forward([1.2, 0.0, 1.57, 0.0, 1.57, 0.0])
        way = "joint 3 of the way to the target reaches 1.71"
        out = lua_once(f"print('hybrid', pcall(move_hybrid, {lua_list(listed(to))}, 0.5, 0.1))\n")
        check(f'hybrid\tfalse\tCustom("{way}' in out, f"Lua: {out[-2000:]!r}")
        calm(before, what="after move_hybrid")

        result("speed_joint", {"args": {"speed": {"joint": [0.05, 0, 0, 0, 0, 0]}, "param": {"acc": 1.0}}})
        line = result("move_linear", {"args": {"pose": cart(to), "param": {"velocity": 0.1, "acc": 0.5}}})
        waited = call(HTTP, "wait_move", {"args": {"id": line.get("id", 0)}})
        # Judged from where the speed move left the arm: the elbow bends a little less than from the start.
        taken_way = "joint 3 of the way to the target reaches 1.70"
        check("error" in waited and taken_way in waited["error"]["message"], f"wait_move of the line: {waited}")
        highest = max(q[2] for q in [joints() for _ in range(10)])
        check(highest <= 1.575, f"the elbow at {highest}")
        check(result("get_robot_state").get("state") != "ESTOP", "an emergency stop")
        result("stop_move")
        set_limits(configured)

        go(WRIST)
        message = error_of("move_linear", {"args": {"pose": cart(wrist_target(0.003)),
                                                    "param": {"velocity": 0.1, "acc": 1.0}}})
        head, tail = "error: joint 4 of the speed on the way to the target is ", ", beyond its limit 3.14"
        check(message.startswith(head) and message.endswith(tail), message)
        check(abs(float(message[len(head):-len(tail)]) - 3.81) < 0.05, message)
        calm(joints(), what="after the line beside the wrist singularity")

        before = go([-1.2, -1.2, 2.6, 0.0, 1.57, 0.0])
        r = call(HTTP, "move_linear", {"args": {"pose": cart(forward([1.2, -1.2, 2.6, 0.0, 1.57, 0.0])),
                                                "param": {"velocity": 0.1, "acc": 1.0}}})
        check("error" in r, f"the line near the base axis: {r}")
        calm(before, what="after the line near the base axis")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_judging_held_speed(root):
    """From [0, 0, 1.57, 0, 1.57, 0], the held speed move of joint 1, then move_linear to the tool pose of joint 1 at
    1.2: the line runs after the speed move, and wait_move of it answers once the arm is there,
    the line FINISHED (the line never ran and was answered {})."""
    d = start(root)
    try:
        powered()
        go(ELBOW)
        target = [1.2, 0.0, 1.57, 0.0, 1.57, 0.0]
        held_speed_move()
        line = result("move_linear", {"args": {"pose": cart(forward(target)), "param": {"velocity": 0.1, "acc": 0.5}}})
        check(result("wait_move", {"args": {"id": line.get("id", 0)}}) == {}, "wait_move of the line")
        # Answered once the line has run (it was answered with joint 1 at 0.015, the line never run).
        check(near(joints(), target, 0.01), f"the line answered done at {joints()}")
        state = result("get_motion_state", {"args": {"id": line.get("id", 0)}}).get("state")
        check(state == "FINISHED", f"the line reads {state}")
        check(result("get_robot_state").get("state") == "IDLE", "the arm is not idle")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-judging-e2e-")


if __name__ == "__main__":
    sys.exit(main())
