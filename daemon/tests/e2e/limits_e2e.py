"""End-to-end cases of the robot handle's number and limit checks on the simulated arm (orvikd -s under a
temporary data root): a rotation that is not finite, a joint target beyond the joint limits and a tool point
with an infinite angle are refused through JSON-RPC (port 3020), gRPC (5181) and Lua (5180), and the arm does
not move, and so is a line whose way bends a joint beyond its limit between its ends; a refused tool point leaves the one in force, across a restart. A circle whose Cartesian via point
lies beyond the limits, a zero that is not finite or beyond its joint's limits, a TCP force that is not finite
and a stored trajectory whose segment the generator would refuse are refused before anything moves, and the
arm (watched through get_kin_data) neither moves nor stops. The arm's own recording of a move cruising at its
speed limit replays, also when the move was slowed down on its way. A tool change and limits a pending move's target lies beyond are refused while the move
goes on (watched every cycle through a recording), and it stops at rest.
Usage: limits_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import grpc_e2e  # noqa: E402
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


def lua_started(c, lines, mark="done"):
    """Sends `lines` on the single-VM connection `c` as one program, with the arm's automatic sync off, that prints
    its task's id first and `mark` at its end; what the connection received up to then, and the task's id. The
    program is still ending: see lua_ended."""
    c.send(f"program_begin(1)\ndisable_auto_sync()\nprint('lua_started task', get_task_id())\n{lines}"
           f"print('{mark}')\nprogram_end")
    out = c.wait(mark, e2e.NEVER)
    ids = re.findall(r"lua_started task\t(\d+)", out)
    check(ids, f"no task id printed: {out[-2000:]!r}")
    return out, int(ids[-1])


def lua_ended(tid):
    """Returns once task `tid` has ended (its state, through JSON-RPC wait_task). A program's end waits for the
    motion queued before it and then stops the arm: a move sent before it has ended would be stopped."""
    r = call(HTTP, "wait_task", {"args": {"id": tid}})
    check(r.get("result", {}).get("done") is True, f"wait_task {tid}: {r}")


def lua_program(c, lines, mark="done"):
    """lua_started, then lua_ended: what the connection received up to `mark`, once the program has ended."""
    out, tid = lua_started(c, lines, mark)
    lua_ended(tid)
    return out


def lua_once(lines, mark="done"):
    """lua_program on a connection of its own."""
    c = Client(SINGLE)
    try:
        return lua_program(c, lines, mark)
    finally:
        c.close()


def grpc_refusal(call_it):
    """The text of gRPC's refusal of `call_it()` (status 10, details 'Custom("<text>")'); fails when it is
    answered."""
    import grpc
    try:
        call_it()
    except grpc.RpcError as e:
        grpc_e2e.expect_status(e, 10)
        details = e.details() or ""
        check(details.startswith('Custom("') and details.endswith('")'), details)
        return details[len('Custom("'):-2]
    raise Failed("answered")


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
            grpc_e2e.expect_status(e, 10, 'Custom("duration of the point is 0, below one control cycle of 0.01")')
        still(before, 0.3, what="after gRPC")

        out = lua_once("print('beyond', pcall(movej, {j1 = 0.5, j2 = 0, j3 = 3, j4 = 0, j5 = 1.57, j6 = 0}, 2, 1))\n")
        check(f'beyond\tfalse\tCustom("{text}")\t' in out, f"Lua: {out[-2000:]!r}")
        still(before, what="after Lua")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def calm(before, seconds=0.5, what=""):
    """The joints stay at `before` for `seconds` and the arm is not stopped (no emergency stop)."""
    still(before, seconds, what)
    state = result("get_robot_state").get("state")
    check(state == "IDLE", f"the arm is {state} {what}")


def joint_pose(q):
    return {"kind": "JOINT", "joint": {"joint": q}}


def forward(q):
    return result("get_forward_kin", {"args": {"pose": joint_pose(q)}})


def listed(cart):
    """A Cartesian pose as the gRPC and Lua lists give it: x, y, z, then the Z-Y-X angles z, y, x."""
    p, e = cart.get("position", {}), cart.get("rotation", {}).get("euler_zyx", {})
    return [p.get("x", 0.0), p.get("y", 0.0), p.get("z", 0.0), e.get("z", 0.0), e.get("y", 0.0), e.get("x", 0.0)]


def lua_list(values):
    return "{" + ", ".join(repr(float(v)) for v in values) + "}"


def case_limits_circle_via(root):
    """With joint 2's maximum narrowed to 0.2, a circle from [0.3, 0, 1.57, 0, 1.57, 0] through the tool pose of
    [0.5, 0.4, ...] to that of [0.7, 0, ...] passes its via point with joint 2 beyond 0.2: refused, the via point
    named, through JSON-RPC move_circular, gRPC MoveC and Lua movec; the arm stays and is not stopped (it drove
    through the via point into the joint-limit watch's emergency stop). With the configured limits back, the
    same circle runs to its end."""
    d = start(root)
    try:
        powered()
        first = [0.3, 0.0, 1.57, 0.0, 1.57, 0.0]
        end = [0.7, 0.0, 1.57, 0.0, 1.57, 0.0]
        result("move_joint", {"args": {"pose": joint_pose(first), "param": {"velocity": 1, "acc": 2}}})
        result("wait_move")
        before = wait_joints(first)
        configured = result("get_joints_limit")["joints"]
        narrowed = [dict(j) for j in configured]
        narrowed[1]["max_position"] = 0.2
        check(result("set_joints_limit", {"args": {"joints": narrowed}}) == {}, "set_joints_limit")
        via, to = forward([0.5, 0.4, 1.57, 0.0, 1.57, 0.0]), forward(end)
        circle = {"args": {"pose_via": {"kind": "CARTESIAN", "cart": via}, "pose": {"kind": "CARTESIAN", "cart": to},
                           "param": {"velocity": 0.1, "acc": 0.5}}}

        def names_via(text):
            check(text.startswith("joint 2 of pose_via is ") and text.endswith(", beyond its limit 0.2"), text)

        message = error_of("move_circular", circle)
        check(message.startswith("error: "), message)
        names_via(message[len("error: "):])
        calm(before, what="after move_circular")

        rc = Public(root)
        names_via(grpc_refusal(lambda: rc("MoveC", pose_via=listed(via), pose_to=listed(to), velocity=0.1,
                                          acceleration=0.5)))
        calm(before, what="after MoveC")

        out = lua_once(f"print('via', pcall(movec, {lua_list(listed(via))}, {lua_list(listed(to))}, 0, 0.1, 0.5))\n")
        check('via\tfalse\tCustom("joint 2 of pose_via is ' in out and ', beyond its limit 0.2")' in out,
              f"Lua: {out[-2000:]!r}")
        calm(before, what="after Lua")

        check(result("set_joints_limit", {"args": {"joints": configured}}) == {}, "set_joints_limit")
        result("move_circular", circle)
        wait_joints(end, timeout=60)
        check(result("get_robot_state").get("state") != "ESTOP", "the circle ended in an emergency stop")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def recorded_steps_within_speed(name, what):
    """Ends the recording under way and checks each step between consecutive samples against the joint speed
    limits over the control cycles (0.01 s) the sample spans: no joint jumps within a cycle."""
    result("end_record_trajectory", {"args": {"name": name}})
    samples = result("load_trajectory", {"args": {"name": name}}).get("data", [])
    check(len(samples) > 10, f"{what}: {len(samples)} samples recorded")
    max_v = [j["max_v"] for j in result("get_joints_limit")["joints"]]
    previous = None
    for k, sample in enumerate(samples):
        q = [j.get("pose", 0.0) for j in sample["joints"]]
        if previous is not None:
            cycles = max(1, round(sample.get("duration", 0.0) / 0.01))
            for i, (a, b) in enumerate(zip(previous, q)):
                allowed = (max_v[i] + 0.0175) * 0.01 * cycles
                check(abs(b - a) <= allowed, f"{what}: joint {i + 1} stepped {a} -> {b} in {cycles} cycle(s) "
                                             f"(samples {k} and {k + 1}), beyond {allowed}")
        previous = q


class Private:
    """Calls of robotc.RobotPrivateController by method name, with the message classes a Public generated."""

    def __init__(self):
        import grpc
        import importlib
        services = importlib.import_module("robotc.services_pb2").DESCRIPTOR.services_by_name
        self.desc = {m.name: m for m in services["RobotPrivateController"].methods}
        self.ch = grpc.insecure_channel("127.0.0.1:5182")

    def cls(self, desc):
        from google.protobuf import message_factory
        return message_factory.GetMessageClass(desc) if hasattr(message_factory, "GetMessageClass") else \
            message_factory.MessageFactory().GetPrototype(desc)

    def req(self, method):
        return self.cls(self.desc[method].input_type)()

    def status(self, method, code, details, request):
        import grpc
        m = self.desc[method]
        call = self.ch.unary_unary("/robotc.RobotPrivateController/" + method, lambda r: r.SerializeToString(),
                                   self.cls(m.output_type).FromString)
        try:
            call(request, timeout=30)
        except grpc.RpcError as e:
            grpc_e2e.expect_status(e, code, details)
            return
        raise Failed(f"{method} answered")


def case_limits_pending_tool(root):
    """A tool change while a Cartesian line runs is refused through JSON-RPC set_tcp, gRPC SetTcp, the private
    service's Init with a tool (ABORTED, as SetTcp; it used to answer an empty Response) and the Modbus tool
    register 212 (an exception response, Server Device Busy; it used to be echoed as if taken); the tool is
    unchanged, and the line goes on and stops at rest without a joint step beyond one cycle's allowed motion
    (recorded every cycle) and without an emergency stop (the new tool used to take effect at once and the
    generator solved the rest of the line with it). A tool change with the line queued behind a joint move is
    refused too; with nothing pending it is taken, and the same Modbus write is echoed and taken."""
    d = start(root)
    try:
        from modbus_e2e import master, ok
        at_start()
        tool = {"args": {"position": {"x": 0, "y": 0, "z": 0.1}}}
        lowered = kin()["actual_tcp_pose"]
        lowered["position"]["z"] -= 0.1
        # Slow enough to be pending for 20 s.
        line = {"args": {"pose": {"kind": "CARTESIAN", "cart": lowered}, "param": {"velocity": 0.005, "acc": 0.5}}}
        result("start_record_trajectory", {"args": {"kind": "PT", "duration": 0.01}})
        before = joints()
        result("move_linear", line)
        check(e2e.eventually(lambda: not near(joints(), before, 1e-4)), "the line did not start")

        check(error_of("set_tcp", tool) == "cmd error: Faild(Moving)", "set_tcp")
        rc = Public(root)
        request = rc.req("SetTcp")
        request.position.z = 0.1
        rc.status("SetTcp", 10, "Cmd(Faild(Moving))", position=request.position)
        private = Private()
        configuration = private.req("Init")
        configuration.tcp.position.z = 0.1
        private.status("Init", 10, "Cmd(Faild(Moving))", configuration)
        c = master()
        check(c.connect(), "no Modbus connection")
        refused = c.write_register(212, 100, slave=1)
        check(refused is not None and refused.isError() and getattr(refused, "exception_code", None) == 6,
              f"the tool z register written under the line: {refused}")
        check(ok(c.read_holding_registers(212, 1, slave=1), "read tool z").registers == [0], "the tool z register")
        check(result("get_tcp").get("position", {}).get("z", 0.0) == 0.0, "the tool changed under the line")
        check(result("get_robot_state").get("state") == "MOVING", "the line did not go on")

        result("stop_move")
        check(result("get_robot_state").get("state") == "IDLE", "the line did not stop at rest")
        recorded_steps_within_speed("pending_tool", "the line under the refused tool changes")

        result("move_joint", {"args": {"pose": joint_pose([0.6] + START[1:]), "param": {"velocity": 0.02, "acc": 1}}})
        result("move_linear", line)
        check(error_of("set_tcp", tool) == "cmd error: Faild(Moving)", "set_tcp behind a joint move")
        result("stop_move")
        check(result("set_tcp", tool) == {}, "set_tcp with nothing pending")
        check(abs(result("get_tcp")["position"]["z"] - 0.1) < 1e-12, "the tool taken with nothing pending")
        result("set_tcp", {"args": {}})
        w = ok(c.write_register(212, 100, slave=1), "the tool z register with nothing pending")
        check((w.address, w.value) == (212, 100), f"the echo: {w}")
        check(abs(result("get_tcp")["position"]["z"] - 0.1) < 1e-12, "the register's tool taken with nothing pending")
        c.close()
        result("set_tcp", {"args": {}})
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_pending_narrowing(root):
    """With a move_joint to joint 1 = 1.5 pending, set_joints_limit with joint 1's maximum 1.0 is refused naming
    the joint and the target, and a widening is taken; the move goes on, without an emergency stop (it used to run
    on into the limit watch). With nothing pending and the arm at 1.5, the same narrowing below where the arm
    stands is taken as before."""
    d = start(root)
    try:
        at_start()
        configured = result("get_joints_limit")["joints"]
        narrowed = [dict(j) for j in configured]
        narrowed[0]["max_position"] = 1.0
        widened = [dict(j) for j in configured]
        widened[0]["max_position"] += 0.1
        target = [1.5] + START[1:]
        # Slow enough to be pending for 50 s.
        result("move_joint", {"args": {"pose": joint_pose(target), "param": {"velocity": 0.02, "acc": 1}}})
        message = error_of("set_joints_limit", {"args": {"joints": narrowed}})
        check(message == "error: joint 1 of a pending move's target is 1.5, beyond its limit 1", message)
        check(result("set_joints_limit", {"args": {"joints": widened}}) == {}, "a widening during the move")
        check(result("get_joints_limit")["joints"][0]["max_position"] == widened[0]["max_position"], "widened")
        check(result("get_robot_state").get("state") == "MOVING", "the move did not go on")
        result("stop_move")
        check(result("get_robot_state").get("state") == "IDLE", "the move did not stop at rest")

        result("move_joint", {"args": {"pose": joint_pose(target), "param": {"velocity": 1, "acc": 2}}})
        result("wait_move")
        wait_joints(target)
        check(result("get_robot_state").get("state") == "IDLE", "the move did not end at rest")

        check(result("set_joints_limit", {"args": {"joints": narrowed}}) == {}, "a narrowing with nothing pending")
        check(result("get_joints_limit")["joints"][0]["max_position"] == 1.0, "the narrowing taken")
        check(result("set_joints_limit", {"args": {"joints": configured}}) == {}, "set_joints_limit")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def arc_joints(q1):
    return [q1, 0.0, 1.57, 0.0, 1.57, 0.0]


def runs_to(target, limit, what, tol=0.01, timeout=e2e.NEVER, joint=0):
    """The arm reaches `target` (each joint within `tol`, watched every 20 ms) with joint `joint` (from 0) never
    beyond `limit` and no emergency stop."""
    end = time.monotonic() + timeout
    while True:
        now = joints()
        check(now[joint] <= limit + 1e-6, f"joint {joint + 1} at {now[joint]}, beyond {limit}, {what}")
        if near(now, target, tol):
            break
        check(time.monotonic() < end, f"joints {now} did not reach {target} {what}")
        time.sleep(0.02)
    result("wait_move")
    check(result("get_robot_state").get("state") == "IDLE", f"the arm is not idle {what}")


def case_limits_circle_angle(root):
    """With joint 1's maximum narrowed to 1.0, the arm at joint 1 = 0.3: a circle through the tool poses of 0.5
    and 0.7 by an angle of 1 rad would end at joint 1 = 1.3 (joint 1 turns the tool on that circle). Refused,
    naming the arc's end, through JSON-RPC move_circular, Lua movec and the Modbus coil 352 (arc register 1,
    answered with exception 03); the arm stays and is not stopped (it drove to the limit and stopped on the limit watch). By 0.4 rad with a pose at
    the position of joint 1 = 1.2 the arc ends at 0.7: it runs there through each of them (it was refused for
    the pose, which the arc never reaches)."""
    d = start(root)
    try:
        powered()
        first = arc_joints(0.3)
        result("move_joint", {"args": {"pose": joint_pose(first), "param": {"velocity": 1, "acc": 2}}})
        result("wait_move")
        before = wait_joints(first)
        configured = result("get_joints_limit")["joints"]

        def narrow(maximum):
            limits = [dict(j) for j in configured]
            limits[0]["max_position"] = maximum
            check(result("set_joints_limit", {"args": {"joints": limits}}) == {}, "set_joints_limit")

        def back():
            result("move_joint", {"args": {"pose": joint_pose(first), "param": {"velocity": 1, "acc": 2}}})
            result("wait_move")
            return wait_joints(first)

        narrow(1.0)
        via, to = forward(arc_joints(0.5)), forward(arc_joints(0.7))
        beyond = {"position": forward(arc_joints(1.2))["position"], "rotation": to["rotation"]}
        inverse = result("get_inverse_kin", {"args": {"pose": {"kind": "CARTESIAN", "cart": beyond}}})
        check(inverse["joint"][0] > 1.15, f"the pose beyond has joint 1 at {inverse}")

        def circle(pose, rad):
            return {"args": {"pose_via": {"kind": "CARTESIAN", "cart": via},
                             "pose": {"kind": "CARTESIAN", "cart": pose}, "rad": rad,
                             "param": {"velocity": 0.1, "acc": 0.5}}}

        def names_end(text):
            head, tail = "joint 1 of the arc's end is ", ", beyond its limit 1"
            check(text.startswith(head) and text.endswith(tail), text)
            check(abs(float(text[len(head):-len(tail)]) - 1.3) < 0.05, text)

        message = error_of("move_circular", circle(to, 1.0))
        check(message.startswith("error: "), message)
        names_end(message[len("error: "):])
        calm(before, what="after move_circular by 1 rad")
        result("move_circular", circle(beyond, 0.4))
        runs_to(arc_joints(0.7), 1.0, "after move_circular by 0.4 rad")
        back()

        c = Client(SINGLE)
        out = lua_program(c, f"print('far', pcall(movec, {lua_list(listed(via))}, {lua_list(listed(to))}, 1.0, 0.1, "
                             "0.5))\n")
        check('far\tfalse\tCustom("joint 1 of the arc\'s end is ' in out and ', beyond its limit 1")' in out,
              f"Lua: {out[-2000:]!r}")
        calm(before, what="after Lua movec by 1 rad")
        out, tid = lua_started(c, f"print('near', pcall(movec, {lua_list(listed(via))}, {lua_list(listed(beyond))}, "
                               "0.4, 0.1, 0.5))\n", mark="ended")
        check("near\ttrue\t" in out, f"Lua: {out[-2000:]!r}")
        runs_to(arc_joints(0.7), 1.0, "after Lua movec by 0.4 rad")
        lua_ended(tid)
        c.close()
        before = back()

        # Modbus: whole radians in the arc register, positions in mm, Z-Y-X angles in 1/32768 of a half turn; the
        # refused coil gets an exception response, Illegal Data Value.
        import modbus_e2e
        m = modbus_e2e.master()
        check(m.connect(), "no Modbus connection")

        def registers(pose):
            p, e = pose["position"], pose["rotation"]["euler_zyx"]
            values = [round(p.get(k, 0.0) * 1000) for k in "xyz"] + [round(e.get(k, 0.0) / 3.141592653589793 * 32768)
                                                                    for k in "xyz"]
            return [v & 0xFFFF for v in values]

        modbus_e2e.ok(m.write_registers(330, registers(via), slave=1), "via registers")
        modbus_e2e.ok(m.write_registers(320, registers(to), slave=1), "pose registers")
        modbus_e2e.ok(m.write_registers(351, [500, 100, 0, 0, 1], slave=1), "move parameters and arc")
        refused = m.write_coil(352, True, slave=1)
        check(refused is not None and refused.isError() and getattr(refused, "exception_code", None) == 3,
              f"movec coil beyond the limit: {refused}")
        calm(before, 1.0, what="after the Modbus movec by 1 rad")
        # 1 rad ends at 1.3: within a maximum of 1.5, although the pose at the position of 1.6 is not.
        narrow(1.5)
        past = {"position": forward(arc_joints(1.6))["position"], "rotation": forward(arc_joints(1.3))["rotation"]}
        modbus_e2e.ok(m.write_registers(320, registers(past), slave=1), "pose registers")
        modbus_e2e.ok(m.write_coil(352, True, slave=1), "movec coil")
        # The registers' millimetres move the circle a little.
        runs_to(arc_joints(1.3), 1.5, "after the Modbus movec by 1 rad within 1.5", tol=0.03)
        m.close()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_path_bend(root):
    """From [0, 0, 1.57, 0, 1.57, 0] with joint 3's maximum narrowed to 1.575, a line to the tool pose of
    [1.2, 0, 1.57, 0, 1.57, 0] keeps joint 3 within it at both ends but bends the elbow further on its way, to
    about 1.7103: refused before anything moves, naming how far the way to the target takes joint 3, through
    JSON-RPC move_linear, gRPC MoveL and Lua movel; the arm stays and is not stopped (it ran into the joint-limit
    watch's emergency stop at 1.5845). With the maximum at 1.72 the same line runs to its end, joint 3 never
    beyond it."""
    d = start(root)
    try:
        powered()
        first, end = [0.0, 0.0, 1.57, 0.0, 1.57, 0.0], [1.2, 0.0, 1.57, 0.0, 1.57, 0.0]
        result("move_joint", {"args": {"pose": joint_pose(first), "param": {"velocity": 1, "acc": 2}}})
        result("wait_move")
        before = wait_joints(first)
        configured = result("get_joints_limit")["joints"]

        def narrow(maximum):
            limits = [dict(j) for j in configured]
            limits[2]["max_position"] = maximum
            check(result("set_joints_limit", {"args": {"joints": limits}}) == {}, "set_joints_limit")

        narrow(1.575)
        to = forward(end)
        line = {"args": {"pose": {"kind": "CARTESIAN", "cart": to}, "param": {"velocity": 0.1, "acc": 0.5}}}
        head, tail = "joint 3 of the way to the target reaches ", ", beyond its limit 1.575"

        def names_way(text):
            check(text.startswith(head) and text.endswith(tail), text)
            check(abs(float(text[len(head):-len(tail)]) - 1.7103) < 0.001, text)

        message = error_of("move_linear", line)
        check(message.startswith("error: "), message)
        names_way(message[len("error: "):])
        calm(before, what="after move_linear")

        rc = Public(root)
        names_way(grpc_refusal(lambda: rc("MoveL", pose_to=listed(to), velocity=0.1, acceleration=0.5)))
        calm(before, what="after MoveL")

        out = lua_once(f"print('way', pcall(movel, {lua_list(listed(to))}, 0.1, 0.5))\n")
        check(f'way\tfalse\tCustom("{head}' in out and f'{tail}")' in out, f"Lua: {out[-2000:]!r}")
        calm(before, what="after Lua movel")

        narrow(1.72)
        result("move_linear", line)
        runs_to(end, 1.72, "with joint 3's maximum at 1.72", tol=1e-3, joint=2)
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_zero(root):
    """set_zero of joint 1 at NaN, inf or 1e300 is refused naming the joint, through JSON-RPC and gRPC InitZero;
    nothing reaches the simulated arm (it published the joint as null or 1e300) and it stays and is not stopped."""
    d = start(root)
    try:
        import importlib
        import grpc
        before = at_start()
        limit = result("get_joints_limit")["joints"][0]["max_position"]
        valids = [True, False, False, False, False, False]
        for value, text in (("NaN", "joint 1 of the zero is NaN, not a finite number"),
                            ("inf", "joint 1 of the zero is inf, not a finite number"),
                            ("-Infinity", "joint 1 of the zero is -inf, not a finite number"),
                            (1e300, f"joint 1 of the zero is 1e+300, beyond its limit {number(limit)}")):
            message = error_of("set_zero", {"args": {"pose": [value, 0, 0, 0, 0, 0], "valids": valids}})
            check(message == "error: " + text, message)
        calm(before, 1.0, what="after set_zero")

        Public(root)  # generates the message modules
        zero = importlib.import_module("robotc.test_pb2").Zero
        response = importlib.import_module("robotc.common_pb2").Response
        ch = grpc.insecure_channel("127.0.0.1:5182")
        init = ch.unary_unary("/robotc.RobotPrivateController/InitZero", zero.SerializeToString, response.FromString)
        try:
            init(zero(zeros=[0.5, 0, 1.57, 0, float("nan"), 0]), timeout=30)
            raise Failed("InitZero answered")
        except grpc.RpcError as e:
            grpc_e2e.expect_status(e, 10, 'Custom("joint 5 of the zero is NaN, not a finite number")')
        calm(before, 1.0, what="after InitZero")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_tcp_force(root):
    """set_tcp_force with a force or torque that is not finite is refused through JSON-RPC and Lua (which answers
    false); the force in force stays, and the next force mode starts and ends without stopping the arm (it
    stopped it)."""
    d = start(root)
    try:
        before = at_start()
        good = {"force": {"x": 1, "y": 2, "z": 3}, "torque": {"x": 0.1, "y": 0.2, "z": 0.3}}
        check(result("set_tcp_force", {"args": good}) == {}, "set_tcp_force")
        message = error_of("set_tcp_force", {"args": {"force": {"x": "NaN", "y": 0, "z": 0}}})
        check(message == "error: force x of the TCP force is NaN, not a finite number", message)
        message = error_of("set_tcp_force", {"args": {"torque": {"x": 0, "y": 0, "z": "-inf"}}})
        check(message == "error: torque z of the TCP force is -inf, not a finite number", message)

        out = lua_once("print('force', set_tcp_force({force_z = math.huge}))\n")
        check("force\tfalse" in out, f"Lua: {out[-2000:]!r}")

        check(same_pose(result("get_tcp_force"), good), f"the force in force: {result('get_tcp_force')}")
        check(result("set_tcp_force", {"args": {}}) == {}, "set_tcp_force")
        check(result("start_force_mode", {"args": {"limit": {"position": {"x": 0.01}}}}) == {}, "start_force_mode")
        time.sleep(0.5)
        check(result("end_force_mode") == {}, "end_force_mode")
        check(e2e.eventually(lambda: result("get_robot_state").get("state") == "IDLE"),
              f"the arm is {result('get_robot_state').get('state')} after force mode")
        check(near(joints(), before, 1e-2), f"the arm moved in force mode: {before} -> {joints()}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_trajectory(root):
    """A stored trajectory whose joint 1 goes 0.5 -> 1.0 -> 3.0 in 0.2 s -> 1.2 is refused by move_trajectory,
    naming the sample the generator would refuse, before anything moves (it replayed the others and skipped that
    one); a trajectory at a pace the joints keep is replayed."""
    d = start(root)
    try:
        before = at_start()

        def trajectory(name, samples):
            data = [{"joints": [{"pose": q} for q in [j1] + START[1:]], "duration": t} for j1, t in samples]
            check(result("save_trajectory", {"args": {"name": name, "data": {"data": data}}}) == {},
                  "save_trajectory")

        trajectory("fast", [(0.5, 0.5), (1.0, 0.5), (3.0, 0.2), (1.2, 0.5)])
        limit = result("get_joints_limit")["joints"][0]["max_v"]
        message = error_of("move_trajectory", {"args": {"name": "fast"}})
        check(message.startswith("error: joint 1 of sample 3 moves at ")
              and message.endswith(f" on its way from sample 2, beyond its speed limit {number(limit)}"), message)
        calm(before, 1.0, what="after move_trajectory")

        trajectory("paced", [(0.5, 0.5), (0.6, 0.5), (0.7, 0.5)])
        result("move_trajectory", {"args": {"name": "paced"}})
        wait_joints([0.7] + START[1:], timeout=30)
        check(result("get_robot_state").get("state") != "ESTOP", "the replay ended in an emergency stop")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_recorded_replay(root):
    """A PVAT recording at 0.01 s of joint 1 moving -2.5 -> 2.5 at its speed limit, long enough to cruise there,
    replays with move_trajectory and arrives: each sample after the first lasts the one control cycle whose motion
    it holds (the recorder stamped the samples with a millisecond clock, so on a loaded machine some lasted 11-26
    ms while holding one cycle's motion, and the replay was refused as too fast), and the segments through the
    cruise, which peak a hair above the limit, are taken (refused: "joint 1 of sample 76 moves at
    3.1408186599708525 ..., beyond its speed limit 3.14")."""
    d = start(root)
    try:
        at_start()
        limit = result("get_joints_limit")["joints"][0]
        at_limit = {"velocity": limit["max_v"], "acc": limit["max_a"]}
        result("move_joint", {"args": {"pose": joint_pose([-2.5] + START[1:]), "param": at_limit}})
        result("wait_move")
        result("start_record_trajectory", {"args": {"kind": "PVAT", "duration": 0.01}})
        target = [2.5] + START[1:]
        result("move_joint", {"args": {"pose": joint_pose(target), "param": at_limit}})
        result("wait_move")
        check(result("end_record_trajectory", {"args": {"name": "own"}}) == {}, "end_record_trajectory")
        samples = result("load_trajectory", {"args": {"name": "own"}}).get("data", [])
        check(len(samples) > 50, f"{len(samples)} samples recorded")
        for i, s in enumerate(samples[1:], 1):
            check(abs(s.get("duration", 0.0) - 0.01) < 1e-12, f"sample {i} lasts {s.get('duration')}")
        pace = [abs(b["joints"][0].get("pose", 0.0) - a["joints"][0].get("pose", 0.0)) / 0.01
                for a, b in zip(samples, samples[1:])]
        check(0.999 * limit["max_v"] < max(pace) <= limit["max_v"] + 1e-9,
              f"the recording peaks at {max(pace)}, not at the limit {limit['max_v']}")

        result("move_trajectory", {"args": {"name": "own"}})
        wait_joints(target, timeout=30)
        check(result("get_robot_state").get("state") != "ESTOP", "the replay ended in an emergency stop")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_slowed_replay(root):
    """PVAT recordings at 0.01 s of joint 1 moving -2.5 -> 2.5 at its speed limit and slowed down on the way (the
    speed factor raised from 50 % to 100 % through gRPC SetVelocityFactor, or pause_move and resume_move) replay
    with move_trajectory and arrive without an emergency stop; no step of the recordings is beyond the limit. Where
    the factor's ramp ends at the limit, the samples' velocity and acceleration, which lag the steps, bend the curve
    between two samples above it, between two cycles; the replay was refused ("joint 1 of sample 172 moves at
    3.1584922750665196 on its way from sample 171, beyond its speed limit 3.14", 3.1769... after a pause). The
    slow-down is sent once joint 1 is seen past -1.5; a recording where it came too late to be followed by the
    limit again (a loaded machine answering late) is made again. Joint 1's speed limit is lowered to 2 rad/s
    first, so that the move lasts over 2.5 s and a slow-down answered a second late still leaves it a stretch at
    the limit (the replays of the old check were refused at 2 rad/s too: 2.0118 after the factor, 2.0236 after a
    pause)."""
    d = start(root)
    try:
        rc = Public(root)
        at_start()
        joint_limits = result("get_joints_limit")["joints"]
        joint_limits[0]["max_v"] = 2.0
        check(result("set_joints_limit", {"args": {"joints": joint_limits}}) == {}, "set_joints_limit")
        limit = result("get_joints_limit")["joints"][0]
        v = limit["max_v"]
        at_limit = {"velocity": v, "acc": limit["max_a"]}
        target = [2.5] + START[1:]

        def past(q):
            end = time.monotonic() + e2e.NEVER
            while joints()[0] <= q:
                check(time.monotonic() < end, f"joint 1 never passed {q}")
                time.sleep(0.01)

        def standing():
            last = [None]

            def same():
                now = joints()[0]
                held, last[0] = now == last[0], now
                return held
            return e2e.eventually(same)

        def slowed(name, pace):
            """The limit follows the slow-down: half of it, or a stop between two stretches at it."""
            at = [i for i, p in enumerate(pace) if p > 0.999 * v]
            if not at:
                return False
            if name == "factor":
                return any(0.45 * v < p < 0.55 * v for p in pace[:at[-1]])
            return any(p < 0.05 * v for p in pace[at[0]:at[-1]])

        def record(name):
            """A recording of the move slowed down on its way, and the pace of its steps (rad/s)."""
            result("move_joint", {"args": {"pose": joint_pose([-2.5] + START[1:]), "param": at_limit}})
            result("wait_move")
            if name == "factor":
                rc("SetVelocityFactor", value=50.0)
            result("start_record_trajectory", {"args": {"kind": "PVAT", "duration": 0.01}})
            result("move_joint", {"args": {"pose": joint_pose(target), "param": at_limit}})
            past(-1.5)
            if name == "factor":
                rc("SetVelocityFactor", value=100.0)
            else:
                result("pause_move")
                check(standing(), "the paused arm never stood")
                result("resume_move")
            result("wait_move")
            check(result("end_record_trajectory", {"args": {"name": name}}) == {}, "end_record_trajectory")
            samples = result("load_trajectory", {"args": {"name": name}}).get("data", [])
            return [abs(b["joints"][0].get("pose", 0.0) - a["joints"][0].get("pose", 0.0)) / 0.01
                    for a, b in zip(samples, samples[1:])]

        for name in ("factor", "pause"):
            for _ in range(5):
                pace = record(name)
                check(pace and max(pace) <= v + 1e-9, f"{name}: the recording steps at {max(pace, default=0)}, "
                      f"beyond the limit {v}")
                if slowed(name, pace):
                    break
            check(slowed(name, pace), f"{name}: in 5 recordings the limit never followed the slow-down")

            result("move_trajectory", {"args": {"name": name}})
            wait_joints(target, timeout=e2e.NEVER)
            state = result("get_robot_state").get("state")
            check(state != "ESTOP", f"{name}: the replay ended in an emergency stop")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def fast_samples(j1_start=-2.0):
    """A PVT trajectory of joint 1 whose every segment alone steps within 3.14 rad/s: from rest, seven ramp samples
    (3 -> 18.81 rad/s), forty samples of 12 ms of +0.056211 rad at 18.8108 rad/s, seven ramp-out samples to rest.
    A 12 ms segment carries almost two cycles' travel at the limit, which lands in the steps across its ends."""
    ramp = [(0.032904, 3.0), (0.036613, 5.6351), (0.039776, 8.2703), (0.042938, 10.9054), (0.0461, 13.5405),
            (0.049262, 16.1757), (0.047183, 18.8108)]
    q = j1_start
    out = [(q, 0.0)]
    for h, v in ramp:
        q += h
        out.append((q, v))
    for _ in range(40):
        q += 0.056211
        out.append((q, 18.8108))
    for k in range(5, -1, -1):
        q += ramp[k + 1][0]
        out.append((q, ramp[k][1]))
    q += ramp[0][0]
    out.append((q, 0.0))
    return [{"joints": [{"pose": j1, "velocity": v}] + [{"pose": p, "velocity": 0.0} for p in START[1:]],
             "duration": 0.012} for j1, v in out]


def case_limits_fast_replay(root):
    """The fast trajectory above from joint 1 at -2: move_trajectory is refused, naming the sample whose steps
    across from the one before pass the speed limit, before anything moves; the same points sent one by one with
    move_pvat either run or are refused, and the arm never meets the speed watch's emergency stop (before: taken,
    and 0.4 s later ErrJointVExceed { target: 3.356, max: 3.14 } and Estop(Exceed))."""
    d = start(root)
    try:
        at_start()
        limit = result("get_joints_limit")["joints"][0]["max_v"]
        result("move_joint", {"args": {"pose": joint_pose([-2.0] + START[1:]), "param": {"velocity": 1, "acc": 2}}})
        result("wait_move")
        before = wait_joints([-2.0] + START[1:])
        samples = fast_samples()
        check(len(samples) == 55, f"{len(samples)} samples")
        check(result("save_trajectory", {"args": {"name": "fast55", "data": {"kind": "PVT", "data": samples}}}) == {},
              "save_trajectory")
        message = error_of("move_trajectory", {"args": {"name": "fast55"}})
        check(message.startswith("error: joint 1 of sample ") and " on its way from sample " in message
              and message.endswith(f", beyond its speed limit {number(limit)}"), message)
        calm(before, 1.0, what="after move_trajectory")

        refused = 0
        for sample in samples:
            r = call(HTTP, "move_pvat", {"args": sample})
            refused += 1 if "error" in r else 0
        time.sleep(2.0)
        state = result("get_robot_state").get("state")
        check(state != "ESTOP", f"the stream ended in an emergency stop ({refused} point(s) refused)")
        kinds = [m.get("kind") for m in result("get_messages").get("messages", [])]
        check("JONIT_SPEED_EXCEED" not in kinds, f"the speed watch tripped: {kinds}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_tiny_acceleration(root):
    """move_joint of joint 1 from 0.5 toward 2.5 with acc 0.005 rad/s² (below 0.001 of its 6.28 rad/s²) starts at
    the gentlest acceleration the generator plans, 0.00628 rad/s²: after a second it has moved a few milliradians,
    not the way a move at the full 6.28 rad/s² goes (before: the same as typing 6.28)."""
    d = start(root)
    try:
        before = at_start()
        sent = time.monotonic()
        result("move_joint", {"args": {"pose": joint_pose([2.5] + START[1:]), "param": {"velocity": 1, "acc": 0.005}}})
        time.sleep(1.0)
        moved = abs(joints()[0] - before[0])
        # Below what 0.1 rad/s² gives in the time the move can have run (a second, more on a loaded machine): the
        # full acceleration drives joint 1 about a radian a second, beyond that bound for the first 20 s.
        took = time.monotonic() - sent
        check(moved < 0.05 * took * took, f"with acc 0.005 joint 1 moved {moved} rad in {took:.2f} s")
        result("stop_move")
        check(result("get_robot_state").get("state") != "ESTOP", "an emergency stop")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


JOINT_LEAST = 0.001 * 6.28  # rad/s²: the least a joint or toward move is planned with, on joints of 6.28 rad/s²
SPEED_LEAST = 0.01 * 6.28  # rad/s²: a joint speed move's


def starts_gently(sent, joint, least, what, seconds=1.0):
    """Joint `joint` (0-based) speeds up no faster than `least` rad/s² from `sent` (the time the move was sent) on,
    watched for `seconds`, and starts: the controller's clock never runs ahead of the wall's, so a move at the full
    limit passes the bound at once, however loaded the machine. No emergency stop either."""
    started = False
    while True:
        now = time.monotonic()
        speed = abs(kin()["actual_joint_speed"][joint])
        bound = least * (time.monotonic() - sent) + 1e-6
        check(speed <= bound, f"{what}: joint {joint + 1} at {speed} rad/s {now - sent:.2f} s after the move was sent")
        started = started or speed > 0
        if now - sent > seconds and started:
            break
        check(now - sent < e2e.NEVER, f"{what}: joint {joint + 1} did not start")
        time.sleep(0.02)
    state = result("get_robot_state").get("state")
    check(state not in ("ESTOP", "STOP"), f"{what}: the arm is {state}")
    result("stop_move")


def case_limits_tiny_acceleration_routes(root):
    """Accelerations above 0 so small that their share of the joints' limits is 0 or next to it start every kind of
    joint motion at the least the generator plans: acc 5e-324 on JSON-RPC move_joint and speed_joint, gRPC MoveJ and
    Lua movej, and toward_joint with acc 1e-320 (JSON-RPC) and 1e-310 (gRPC TowardJ); they used to run at the full
    limit, and the toward moves were taken and stopped at once by the speed watch. An acceleration below 0 is
    refused by its name on each route (it used to run at the full limit) and the arm stays."""
    d = start(root)
    try:
        rc = Public(root)
        tiny = 5e-324
        goal = [2.5] + START[1:]
        routes = (
            ("JSON-RPC move_joint", 0, JOINT_LEAST, lambda: result("move_joint", {"args": {
                "pose": joint_pose(goal), "param": {"velocity": 1, "acc": tiny}}})),
            ("JSON-RPC speed_joint", 0, SPEED_LEAST, lambda: result("speed_joint", {"args": {
                "speed": {"joint": [0.5] + [0.0] * 5}, "param": {"acc": tiny}}})),
            ("gRPC MoveJ", 0, JOINT_LEAST, lambda: rc("MoveJ", joint_pose_to=goal, pose_is_joint_angle=True,
                                                      velocity=1.0, acceleration=tiny)),
            ("JSON-RPC toward_joint", 0, JOINT_LEAST, lambda: result("toward_joint", {"args": {
                "pose": joint_pose(goal), "param": {"velocity": 1, "acc": 1e-320}}})),
            ("gRPC TowardJ", 0, JOINT_LEAST, lambda: rc("TowardJ", joint_pose_to=goal, pose_is_joint_angle=True,
                                                        velocity=1.0, acceleration=1e-310)),
        )
        for what, joint, least, send in routes:
            at_start()
            sent = time.monotonic()
            send()
            starts_gently(sent, joint, least, what)
        at_start()
        c = Client(SINGLE)
        sent = time.monotonic()
        # The program waits for its move (its end would stop the arm), until the stop; what it prints comes then.
        c.send("local id = movej({j1 = 2.5, j2 = 0, j3 = 1.57, j4 = 0, j5 = 1.57, j6 = 0}, 5e-324, 1)\n"
               "print('sent', id)\nprint('ended', wait_move(id))\n")
        starts_gently(sent, 0, JOINT_LEAST, "Lua movej")
        out = c.wait("ended", e2e.NEVER)
        c.close()
        check("sent\t" in out, f"Lua: {out[-2000:]!r}")

        before = at_start()
        below = "acc of the move is -1, below 0"
        for method, params, text in (
                ("move_joint", {"args": {"pose": joint_pose(goal), "param": {"velocity": 1, "acc": -1}}}, below),
                ("toward_joint", {"args": {"pose": joint_pose(goal), "param": {"velocity": 1, "acc": -1}}}, below),
                ("move_linear", {"args": {"pose": {"kind": "CARTESIAN", "cart": forward(goal)},
                                          "param": {"velocity": 0.1, "acc": -1}}}, below),
                ("speed_joint", {"args": {"speed": {"joint": [0.5] + [0.0] * 5}, "param": {"acc": -1}}},
                 "acc of the speed move is -1, below 0")):
            message = error_of(method, params)
            check(message == "error: " + text, f"{method}: {message}")
        rc.status("MoveJ", 10, f'Custom("{below}")', joint_pose_to=goal, pose_is_joint_angle=True, velocity=1.0,
                  acceleration=-1.0)
        rc.status("TowardJ", 10, f'Custom("{below}")', joint_pose_to=goal, pose_is_joint_angle=True, velocity=1.0,
                  acceleration=-1.0)
        rc.status("SpeedJ", 10, 'Custom("acc of the speed move is -1, below 0")', joint_speed=[0.5] + [0.0] * 5,
                  acceleration=-1.0)
        out = lua_once("print('below', pcall(movej, {j1 = 2.5, j2 = 0, j3 = 1.57, j4 = 0, j5 = 1.57, j6 = 0}, -1, "
                       "1))\n")
        check(f'below\tfalse\tCustom("{below}")\t' in out, f"Lua: {out[-2000:]!r}")
        still(before, what="after the refused accelerations")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_limits_cart_radius_kept(root):
    """set_cart_limit with eq_radius 0.06; then, at the same moment, gRPC SetCartesianConfig of the private service
    (which carries no radius: 0) and JSON-RPC set_cart_limit with eq_radius 0: both keep the radius in force, 0.06,
    and so does the record on disk; after a restart the radius is 0.06 and the rotational limit max_v / eq_radius
    what it was (the record used to hold 0, and the restart brought back the configured 0.05: 16 for 13.3)."""
    from pending_e2e import on_disk, same_numbers
    d = start(root)
    try:
        cart = result("get_cart_limit")
        check(cart.get("eq_radius") == 0.05, f"the configured Cartesian limit: {cart}")
        set_to = dict(cart, eq_radius=0.06)
        check(result("set_cart_limit", {"args": set_to}) == {}, "set_cart_limit with eq_radius 0.06")
        Public(root)  # generates the message classes Private takes
        private = Private()
        config = private.req("SetCartesianConfig")
        config.max_v = cart["max_v"]
        config.max_acc = cart["max_a"]
        m = private.desc["SetCartesianConfig"]
        set_config = private.ch.unary_unary("/robotc.RobotPrivateController/SetCartesianConfig",
                                            lambda r: r.SerializeToString(), private.cls(m.output_type).FromString)
        gate = threading.Barrier(2)
        answers = {}

        def client(name, send):
            gate.wait(e2e.NEVER)
            answers[name] = send()

        threads = [threading.Thread(target=client, daemon=True, args=(
                       "gRPC", lambda: set_config(config, timeout=e2e.NEVER))),
                   threading.Thread(target=client, daemon=True, args=(
                       "JSON-RPC", lambda: call(HTTP, "set_cart_limit", {"args": dict(cart, eq_radius=0.0)})))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(e2e.NEVER)
        check("gRPC" in answers, "SetCartesianConfig was not answered")
        json_answer = answers.get("JSON-RPC", {})
        check(json_answer.get("result") == {}, f"set_cart_limit with eq_radius 0: {json_answer}")
        in_force = result("get_cart_limit")
        check(same_numbers(in_force, set_to), f"in force: {in_force}")
        on_disk(root, "safe/cart_limit", set_to, "the record of a radius kept")
    finally:
        d.kill()
    d = start(root)
    try:
        after = result("get_cart_limit")
        check(same_numbers(after, set_to), f"after the restart: {after}")
        check(abs(after["max_v"] / after["eq_radius"] - set_to["max_v"] / 0.06) < 1e-9, f"{after}")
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
        end = time.monotonic() + e2e.NEVER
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
