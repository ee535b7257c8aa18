"""End-to-end cases of what a pending motion forbids and what a stop takes, on the simulated arm (orvikd -s under a
temporary data root), through JSON-RPC (port 3020), gRPC (5181) and Modbus TCP (3050), the arm read through
get_kin_data every 20 ms.
A stop takes a move waiting behind a playback or a full buffer: once the stop has answered the arm stays where it
stopped, and the waiting move is refused. A speed limit lowered under a pending move, a Cartesian speed lowered
under a pending line and a position limit narrowed toward an unconstrained speed move are refused while the
motion goes on, without an emergency stop (the line keeps within the limit in force, measured from the recorded
joints through the forward kinematics). A move that reads as finished no longer holds back a narrowing of the
limits below its target.
Usage: pending_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import http.client
import json
import math
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import call, check  # noqa: E402
from grpc_public1_e2e import HTTP, Public, joints, near, result, start, wait_joints  # noqa: E402
from limits_e2e import START, at_start, error_of, joint_pose, number, still  # noqa: E402


def in_background(method, params):
    """Sends `method` on a thread of its own (a move that waits behind others answers only once it is taken);
    the thread and a dict that gets its answer under "r"."""
    out = {}

    def run():
        out["r"] = call(HTTP, method, params)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def answered(t, out, what):
    t.join(e2e.NEVER)
    check(not t.is_alive() and "r" in out, f"{what} never answered")
    return out["r"]


def move(q, velocity, acc=2.0):
    return {"args": {"pose": joint_pose(q), "param": {"velocity": velocity, "acc": acc}}}


def narrowing_names(limits, joint, maximum):
    """The refusal of joint `joint`'s maximum narrowed to `maximum`; a narrowing that was taken fails the case
    (the caller picks one that what is pending forbids)."""
    narrowed = [dict(j) for j in limits]
    narrowed[joint]["max_position"] = maximum
    return error_of("set_joints_limit", {"args": {"joints": narrowed}})


def standing():
    """Two readings of the joints a tenth of a second (ten control cycles) apart are the same."""
    before = joints()
    time.sleep(0.1)
    return near(before, joints(), 1e-9)


def save_playback(name, samples):
    """Stores a PT trajectory of joint 1 through `samples` ((position, duration) pairs), the others at START."""
    data = [{"joints": [{"pose": q} for q in [j1] + START[1:]], "duration": t} for j1, t in samples]
    check(result("save_trajectory", {"args": {"name": name, "data": {"data": data}}}) == {}, "save_trajectory")


def stays_after_stop(what, seconds=2.0):
    """Once the arm is at rest after a stop: it stays there, not stopped by an emergency stop."""
    check(e2e.eventually(lambda: result("get_robot_state").get("state") == "IDLE"),
          f"{what}: the arm did not come to rest: {result('get_robot_state')}")
    at = joints()
    still(at, seconds, what)
    check(result("get_robot_state").get("state") == "IDLE", f"{what}: {result('get_robot_state')}")
    return at


def lines_with(d, text):
    with d.cond:
        return sum(text in line for line in d.lines)


def playback_with_a_move_behind(d, what):
    """At START: a playback of joint 1 0.5 -> 1.5 -> 2.0 (0.5, 10, 5 s: slow enough to be under way when the
    stop comes, however busy the machine) and, behind it, a move_joint of joint 1 to 2.6 at 0.5 rad/s, waiting in the handle for the playback to end before its group can be switched (seen
    in the log). The waiting move's thread and answer."""
    at_start()
    save_playback("playback", [(0.5, 0.5), (1.5, 10.0), (2.0, 5.0)])
    result("move_trajectory", {"args": {"name": "playback"}})
    wanted = "trajectory group 0 wanted: waiting for the motion queued before"
    before = lines_with(d, wanted)
    waiting = in_background("move_joint", move([2.6] + START[1:], 0.5, 1.0))
    check(e2e.eventually(lambda: lines_with(d, wanted) > before), f"{what}: the move never waited behind the playback")
    check(e2e.eventually(lambda: joints()[0] > 0.6), f"{what}: the playback did not start")
    return waiting


def case_pending_stop_playback(root):
    """stop_move (JSON-RPC) during a playback with a move_joint of joint 1 to 2.6 waiting behind it (in the handle,
    for the playback to end before its trajectory group can be switched): the stop answers {} and from then on the
    arm stays where it stopped (joint 1 never moves on toward 2.6; it used to run there once the playback was
    gone); the waiting move is refused, "cmd error: Faild(Stopped)"."""
    d = start(root)
    try:
        waiting = playback_with_a_move_behind(d, "JSON-RPC")
        check(result("stop_move") == {}, "stop_move")
        at = joints()
        still(at, 2.0, "after stop_move answered")
        check(at[0] < 2.0, f"joint 1 at {at[0]} after the stop")
        r = answered(*waiting, "the waiting move_joint")
        check(r.get("error", {}).get("message") == "cmd error: Faild(Stopped)", f"the waiting move answered {r}")
        check(result("get_robot_state").get("state") == "IDLE", "the arm is not idle after the stop")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_pending_stop_routes(root):
    """The gRPC StopMove with a move waiting behind a full buffer of a paused arm (27 moves queued), and the Modbus
    stop coil 101 with a move waiting behind a playback: once the arm is at rest after the stop it stays there, and
    the waiting move never runs; it is refused, "cmd error: Faild(Stopped)", whether it waited in the controller
    or in the handle."""
    d = start(root)
    try:
        from modbus_e2e import master, ok
        limits = result("get_joints_limit")["joints"]
        at_start()
        # 26 steps of 0.01 rad fill the buffer up to where moves wait; paused during the first (some 5 s long),
        # none drains.
        result("move_joint", move([0.51] + START[1:], 0.002, 1.0))
        result("pause_move")
        for i in range(1, 26):
            result("move_joint", move([0.5 + 0.01 * (i + 1)] + START[1:], 0.05, 1.0))
        # Two more. When the move under way no longer counts as the buffer's, the first fills it and the second
        # waits in the controller; when it still does, the first waits there and the second in the handle, behind
        # the first (the handle passes one motion at a time). The second is sent once the first has answered
        # (taken) or has been with the handle for 2 s, and the stop comes once the handle has it.
        filling = in_background("move_joint", move([0.77] + START[1:], 0.05, 1.0))
        check(e2e.eventually(lambda: "r" in filling[1] or lines_with(d, "joint: [0.77,") > 0),
              "gRPC: the move filling the buffer never reached the robot")
        e2e.eventually(lambda: "r" in filling[1], 2.0)
        waiting = in_background("move_joint", move([2.6] + START[1:], 0.5, 1.0))
        check(e2e.eventually(lambda: lines_with(d, "joint: [2.6,") > 0), "gRPC: the waiting move never reached the robot")
        check(narrowing_names(limits, 0, 0.6).startswith("error: joint 1 of a pending move's target is "),
              "gRPC: nothing pending beyond 0.6")
        rc = Public(root)
        check(rc("StopMove").ByteSize() == 0, "StopMove")
        at = stays_after_stop("after the gRPC StopMove")
        check(at[0] < 0.8, f"joint 1 at {at[0]} after the gRPC stop")
        r = answered(*filling, "the move filling the buffer")
        check(r.get("error", {}).get("message") == "cmd error: Faild(Stopped)" or "id" in r.get("result", {}),
              f"the move filling the buffer answered {r}")
        r = answered(*waiting, "the move waiting behind the full buffer")
        check(r.get("error", {}).get("message") == "cmd error: Faild(Stopped)", f"the waiting move answered {r}")

        waiting = playback_with_a_move_behind(d, "Modbus")
        c = master()
        check(c.connect(), "no Modbus connection")
        ok(c.write_coil(101, True, slave=1), "stop coil")
        c.close()
        at = stays_after_stop("after the Modbus stop")
        check(at[0] < 2.0, f"joint 1 at {at[0]} after the Modbus stop")
        r = answered(*waiting, "the move waiting behind the playback")
        check(r.get("error", {}).get("message") == "cmd error: Faild(Stopped)", f"the waiting move answered {r}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def speeds_of_the_line(samples):
    """The TCP speeds (m/s) between consecutive recorded samples, through the forward kinematics of their joints;
    each sample's duration is the control cycles it spans."""
    # One JSON-RPC batch for every sample: a call each took seconds on a loaded machine.
    batch = [{"jsonrpc": "2.0", "id": k, "method": "get_forward_kin",
              "params": {"args": {"pose": joint_pose([j.get("pose", 0.0) for j in s["joints"]])}}}
             for k, s in enumerate(samples)]
    r = e2e.post(HTTP, json.dumps(batch), timeout=e2e.NEVER)
    check(r is not None and r[0] == 200, f"get_forward_kin of {len(batch)} samples: {r}")
    answers = {a["id"]: a for a in json.loads(r[1])}
    speeds = []
    previous = None
    for k, s in enumerate(samples):
        check("result" in answers.get(k, {}), f"get_forward_kin of sample {k}: {answers.get(k)}")
        p = answers[k]["result"].get("position", {})
        here = (p.get("x", 0.0), p.get("y", 0.0), p.get("z", 0.0))
        if previous is not None:
            speeds.append(math.dist(here, previous) / max(s.get("duration", 0.01), 0.01))
        previous = here
    return speeds


def joint_speed_refusal(v, max_v):
    return f"error: max_v of joint 1 is {number(v)}, below the {number(max_v)} a pending move was planned with"


def case_pending_joint_speed(root):
    """set_joints_limit lowering joint 1's max_v under a running (3.14 -> 3.0), paused (-> 1.0) and queued
    (-> 1.0) move is refused, "max_v of joint 1 is ..., below the 3.14 a pending move was planned with", and the
    queued move then runs at 3.14 rad/s to its target without an emergency stop (the change used to be taken, and
    the move tripped the speed watch)."""
    d = start(root)
    try:
        configured = result("get_joints_limit")["joints"]
        max_v = configured[0]["max_v"]

        def lowered(v):
            limits = [dict(j) for j in configured]
            limits[0]["max_v"] = v
            return {"args": {"joints": limits}}

        at_start()
        # Running: slow enough to be pending for 10 s. (A move answered may still wait in the handle on a loaded
        # machine, and is then judged by the limits in force when the controller takes it: it must run first.)
        result("move_joint", move([-1.5] + START[1:], 0.2))
        check(e2e.eventually(lambda: result("get_robot_state").get("state") == "MOVING"), "the move never ran")
        check(error_of("set_joints_limit", lowered(3.0)) == joint_speed_refusal(3.0, max_v), "under a running move")
        result("stop_move")
        check(result("get_robot_state").get("state") == "IDLE", "the running move did not stop at rest")

        # Paused.
        result("move_joint", move([-1.5] + START[1:], 0.2))
        result("pause_move")
        check(error_of("set_joints_limit", lowered(1.0)) == joint_speed_refusal(1.0, max_v), "under a paused move")
        result("resume_move")
        result("stop_move")
        check(result("get_robot_state").get("state") == "IDLE", "the paused move did not stop at rest")

        # Queued behind a slow move of joint 2, a move of joint 1 at its limit.
        at_start()
        result("move_joint", move(START[:1] + [0.1] + START[2:], 0.05))
        fast = START[:1] + [0.1] + START[2:]
        fast[0] = 2.5
        moved = result("move_joint", move(fast, max_v, configured[0]["max_a"]))
        check(error_of("set_joints_limit", lowered(1.0)) == joint_speed_refusal(1.0, max_v), "under a queued move")
        check(result("get_joints_limit")["joints"][0]["max_v"] == max_v, "the refused max_v is in force")
        result("wait_move", {"args": {"id": moved["id"]}})
        wait_joints(fast, timeout=e2e.NEVER)
        check(result("get_robot_state").get("state") == "IDLE", "the queued move ended in an emergency stop")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_pending_cart_speed(root):
    """set_cart_limit lowering max_v to 0.1 under a move_linear of 1.0 m/s queued behind a joint move is refused,
    "max_v of the Cartesian limit is 0.1, below the 1 a pending move was planned with", and the line never runs
    faster than the limit in force, measured from its recorded joints through the forward kinematics (a lowered
    limit used to be taken while the line ran on at up to 0.81 m/s)."""
    d = start(root)
    try:
        cart = result("get_cart_limit")
        at_start()
        tcp = result("get_forward_kin", {"args": {"pose": joint_pose(START)}})
        lower = {"position": dict(tcp["position"]), "rotation": tcp["rotation"]}
        lower["position"]["z"] = lower["position"].get("z", 0.0) - 0.3
        result("start_record_trajectory", {"args": {"kind": "PT", "duration": 0.01}})
        # The joint move lasts some 5 s: the line is still queued behind it when the limit comes.
        result("move_joint", move([0.6] + START[1:], 0.02))
        line = result("move_linear", {"args": {"pose": {"kind": "CARTESIAN", "cart": lower},
                                               "param": {"velocity": 1.0, "acc": cart.get("max_a", 2.0)}}})
        slower = dict(cart)
        slower["max_v"] = 0.1
        message = error_of("set_cart_limit", {"args": slower})
        check(message == f"error: max_v of the Cartesian limit is 0.1, below the {number(cart['max_v'])} a pending "
                         "move was planned with", message)
        result("wait_move", {"args": {"id": line["id"]}})
        check(result("get_robot_state").get("state") == "IDLE", "the line ended in an emergency stop")
        in_force = result("get_cart_limit")["max_v"]
        check(in_force == cart["max_v"], f"the Cartesian max_v in force is {in_force}")
        result("end_record_trajectory", {"args": {"name": "line"}})
        samples = result("load_trajectory", {"args": {"name": "line"}}).get("data", [])
        # The line starts where the joint move ends (joint 1 at 0.6).
        first = next((k for k, s in enumerate(samples) if s["joints"][0].get("pose", 0.0) >= 0.6 - 1e-9), None)
        check(first is not None, "the joint move before the line was not recorded")
        fastest = max(speeds_of_the_line(samples[first:]))
        check(0.2 < fastest <= in_force * 1.05, f"the line peaked at {fastest} m/s under the Cartesian limit {in_force}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_pending_speed_move(root):
    """A narrowing of joint 1's maximum toward an unconstrained speed_joint is refused, "joint 1 of a pending speed
    move's reach is inf, beyond its limit 1.5", a widening taken (the narrowing used to be taken and the arm ran
    past the new limit into the limit watch); under a constrained one (paused meanwhile, so that the new limit lies
    ahead) the narrowing is taken, and once resumed the arm brakes before it."""
    d = start(root)
    try:
        configured = result("get_joints_limit")["joints"]
        at_start()
        result("speed_joint", {"args": {"speed": {"joint": [0.1] + [0.0] * 5}, "param": {"acc": 1.0}}})
        check(narrowing_names(configured, 0, 1.5) ==
              "error: joint 1 of a pending speed move's reach is inf, beyond its limit 1.5", "narrowed toward it")
        widened = [dict(j) for j in configured]
        widened[0]["max_position"] += 0.1
        check(result("set_joints_limit", {"args": {"joints": widened}}) == {}, "a widening under the speed move")
        result("stop_move")
        check(result("get_robot_state").get("state") == "IDLE", "the speed move did not stop at rest")
        check(result("set_joints_limit", {"args": {"joints": configured}}) == {}, "set_joints_limit")

        # Paused, the arm stands while the move is pending: the narrowing lies ahead of it, whatever the latency.
        result("speed_joint", {"args": {"speed": {"joint": [0.3] + [0.0] * 5},
                                        "param": {"acc": 1.0, "constrained": True}}})
        result("pause_move")
        check(e2e.eventually(standing), "the paused arm does not stand")
        near_limit = [dict(j) for j in configured]
        near_limit[0]["max_position"] = joints()[0] + 0.3
        check(result("set_joints_limit", {"args": {"joints": near_limit}}) == {}, "a narrowing under a constrained move")
        result("resume_move")
        end = time.monotonic() + e2e.NEVER
        previous = joints()[0]
        while True:
            time.sleep(0.1)
            now = joints()[0]
            check(now <= near_limit[0]["max_position"] + 1e-6, f"joint 1 at {now}, past {near_limit[0]['max_position']}")
            check(result("get_robot_state").get("state") != "ESTOP", "the constrained speed move was stopped")
            if abs(now - previous) < 1e-9:
                break
            check(time.monotonic() < end, "the constrained speed move never braked")
            previous = now
        result("stop_move")
        check(result("get_robot_state").get("state") == "IDLE", "the constrained move did not stop at rest")
        check(result("set_joints_limit", {"args": {"joints": configured}}) == {}, "set_joints_limit")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_pending_reach_finished(root):
    """Ten times: a move_joint of joint 1 to 2.0, get_motion_state polled until FINISHED, then at once joint 1's
    maximum narrowed to 1.0: taken each time (it was refused 6 to 10 times in 10, the finished target still
    counted until the next cycle). Then a move to 1.5 and a slow one back to 0.2 behind it: with the first finished
    and joint 1 below 0.95 on the way down, the narrowing to 1.0 is taken, and the second move ends at 0.2 without
    an emergency stop."""
    d = start(root)
    try:
        configured = result("get_joints_limit")["joints"]
        narrowed = [dict(j) for j in configured]
        narrowed[0]["max_position"] = 1.0

        def finished(motion):
            return result("get_motion_state", {"args": {"id": motion}}).get("state") == "FINISHED"

        at_start()
        for run in range(10):
            motion = result("move_joint", move([2.0] + START[1:], 3.0, 6.0))["id"]
            end = time.monotonic() + e2e.NEVER
            while not finished(motion):
                check(time.monotonic() < end, f"run {run + 1}: the move never finished")
            r = call(HTTP, "set_joints_limit", {"args": {"joints": narrowed}})
            check(r.get("result") == {}, f"run {run + 1}: the narrowing right after FINISHED answered {r}")
            check(result("set_joints_limit", {"args": {"joints": configured}}) == {}, "set_joints_limit")
            result("move_joint", move(START, 3.0, 6.0))
            result("wait_move")

        first = result("move_joint", move([1.5] + START[1:], 1.0))["id"]
        second = result("move_joint", move([0.2] + START[1:], 0.2))["id"]
        check(e2e.eventually(lambda: finished(first) and joints()[0] < 0.95), "the first move never finished")
        check(joints()[0] > 0.3, "the second move ended before the narrowing")
        check(result("set_joints_limit", {"args": {"joints": narrowed}}) == {}, "the narrowing under the second move")
        result("wait_move", {"args": {"id": second}})
        wait_joints([0.2] + START[1:], timeout=e2e.NEVER)
        check(result("get_robot_state").get("state") == "IDLE", "the second move ended in an emergency stop")
        check(result("set_joints_limit", {"args": {"joints": configured}}) == {}, "set_joints_limit")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def narrowed_to(limits, joint, maximum):
    narrowed = [dict(j) for j in limits]
    narrowed[joint]["max_position"] = maximum
    return {"args": {"joints": narrowed}}


def unstopped(what):
    """The arm is at rest and was not stopped by an emergency stop."""
    check(e2e.eventually(lambda: result("get_robot_state").get("state") != "MOVING"), f"{what}: the arm never rested")
    state = result("get_robot_state").get("state")
    check(state == "IDLE", f"{what}: the arm is {state}, estop reason {result('get_estop_reason')}")


def held_while_narrowed(d, what, limits, send):
    """With the arm paused behind what is queued, `send()` starts a motion on a thread of its own that waits in the
    handle for its trajectory group (seen in the log); joint 1's maximum is then narrowed to 2, which what is queued
    stays within, so the narrowing is taken; the arm resumes. The waiting motion's answer, once all has run."""
    wanted = "wanted: waiting for the motion queued before"
    before = lines_with(d, wanted)
    waiting = send()
    check(e2e.eventually(lambda: lines_with(d, wanted) > before), f"{what}: the motion never waited in the handle")
    check(result("set_joints_limit", narrowed_to(limits, 0, 2.0)) == {}, f"{what}: the narrowing")
    result("resume_move")
    r = answered(*waiting, what)
    result("wait_move")
    unstopped(what)
    check(joints()[0] < 2.0, f"{what}: joint 1 at {joints()[0]}, past the narrowed limit 2")
    check(result("set_joints_limit", {"args": {"joints": limits}}) == {}, "set_joints_limit")
    return r


def case_pending_held_narrowed(root):
    """A move_joint of joint 1 to 2.5 at 3.14 rad/s waiting in the handle behind a playback of joint 1 from -2.5 to
    -2.3 (its group switches once the playback has ended), and a toward_joint there waiting behind a move_joint:
    joint 1's maximum narrowed to 2 meanwhile is taken ({}), and the waiting motion is then refused, "joint 1 of the
    target is 2.5, beyond its limit 2", the arm ending at rest at -2.3 (it was answered its id and ran to 2.04, into
    the joint-limit watch's emergency stop). The arm is paused while the motion waits, so the narrowing comes
    before the controller takes it however busy the machine."""
    d = start(root)
    try:
        limits = result("get_joints_limit")["joints"]
        refusal = "error: joint 1 of the target is 2.5, beyond its limit 2"
        beyond = [2.5] + START[1:]
        at_start()
        result("move_joint", move([-2.5] + START[1:], 3.0, 6.0))
        result("wait_move")

        save_playback("playback", [(-2.5, 0.3), (-2.3, 1.0)])
        result("pause_move")
        result("move_trajectory", {"args": {"name": "playback"}})
        r = held_while_narrowed(d, "a move_joint behind a playback", limits,
                                lambda: in_background("move_joint", move(beyond, 3.14, 6.0)))
        check(r.get("error", {}).get("message") == refusal, f"the move_joint behind the playback answered {r}")
        wait_joints([-2.3] + START[1:], timeout=e2e.NEVER)

        result("move_joint", move([-2.5] + START[1:], 3.0, 6.0))
        result("wait_move")
        result("pause_move")
        result("move_joint", move([-2.3] + START[1:], 0.5))
        r = held_while_narrowed(d, "a toward_joint behind a move_joint", limits,
                                lambda: in_background("toward_joint", move(beyond, 3.14, 6.0)))
        check(r.get("error", {}).get("message") == refusal, f"the toward_joint behind the move_joint answered {r}")
        wait_joints([-2.3] + START[1:], timeout=e2e.NEVER)
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def rpc_client():
    """A JSON-RPC client of its own connection (opened now): `send(method, params)` posts a call, `answer()` reads
    its reply."""
    conn = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=e2e.NEVER)
    conn.connect()

    def send(method, params):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
        conn.request("POST", "/", body, {"Content-Type": "application/json"})

    def answer():
        r = conn.getresponse()
        check(r.status == 200, f"HTTP {r.status}")
        return json.loads(r.read())

    return conn, send, answer


def case_pending_narrowing_race(root):
    """Twenty times at rest at joint 1 = 0, one client narrows joint 1's maximum to 2 while another sends a
    move_joint there to 2.5 at 3.14 rad/s, on connections of their own, the move sent from 10 ms before to 28 ms
    after the narrowing: either the narrowing is refused, "joint 1 of a pending move's target is 2.5, beyond its
    limit 2", and the move runs to 2.5, or the narrowing is taken and the move refused, "joint 1 of the target is
    2.5, beyond its limit 2"; both are taken only when the move had ended before the narrowing was judged (a
    loaded machine), and the arm never stops (both were taken in 5 to 9 trials of 20 while the move was pending,
    and the arm ran into the joint-limit watch's emergency stop)."""
    d = start(root)
    try:
        limits = result("get_joints_limit")["joints"]
        home = [0.0] + START[1:]
        at_start()
        result("move_joint", move(home, 3.0, 6.0))
        result("wait_move")
        outcomes = {"narrowing taken": 0, "move taken": 0, "move ended first": 0}
        for trial in range(20):
            what = f"trial {trial + 1}"
            offset = -0.010 + 0.002 * trial  # the move's start after the narrowing's, s
            gate = threading.Barrier(2)
            answers = {}

            def client(name, method, params, delay):
                conn, send, answer = rpc_client()
                try:
                    gate.wait(e2e.NEVER)
                    if delay > 0:
                        time.sleep(delay)
                    send(method, params)
                    answers[name] = answer()
                finally:
                    conn.close()

            threads = [threading.Thread(target=client, daemon=True,
                                        args=("narrowing", "set_joints_limit", narrowed_to(limits, 0, 2.0), -offset)),
                       threading.Thread(target=client, daemon=True,
                                        args=("move", "move_joint", move([2.5] + START[1:], 3.14, 6.0), offset))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(e2e.NEVER)
            check(len(answers) == 2, f"{what}: answered {answers}")
            narrowing, moved = answers["narrowing"], answers["move"]
            if "result" in narrowing and "result" in moved:
                # Sound only when the move had ended before the controller judged the narrowing (its call came that
                # late on a loaded machine): the arm then rests at 2.5, never stopped. Taken while the move was
                # pending, the narrowing drove the arm into the joint-limit watch's emergency stop.
                outcomes["move ended first"] += 1
                check("id" in moved["result"], f"{what}: {answers}")
                result("wait_move", {"args": {"id": moved["result"]["id"]}})
                unstopped(f"{what} (both taken)")
                wait_joints([2.5] + START[1:], timeout=e2e.NEVER)
                check(result("set_joints_limit", {"args": {"joints": limits}}) == {}, "set_joints_limit")
                result("move_joint", move(home, 3.14, 6.0))
                result("wait_move")
            elif "result" in narrowing:
                outcomes["narrowing taken"] += 1
                message = moved.get("error", {}).get("message")
                check(message == "error: joint 1 of the target is 2.5, beyond its limit 2", f"{what}: {answers}")
                still(home, 0.2, what)
                check(result("set_joints_limit", {"args": {"joints": limits}}) == {}, "set_joints_limit")
            else:
                outcomes["move taken"] += 1
                message = narrowing.get("error", {}).get("message")
                check(message == "error: joint 1 of a pending move's target is 2.5, beyond its limit 2",
                      f"{what}: {answers}")
                check("id" in moved.get("result", {}), f"{what}: {answers}")
                result("wait_move", {"args": {"id": moved["result"]["id"]}})
                wait_joints([2.5] + START[1:], timeout=e2e.NEVER)
                result("move_joint", move(home, 3.14, 6.0))
                result("wait_move")
            unstopped(what)
            check(result("get_joints_limit")["joints"][0]["max_position"] == limits[0]["max_position"],
                  f"{what}: the limits in force changed")
        print(f"outcomes of 20 trials: {outcomes}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def at_once(*calls):
    """Sends each (method, params) on a connection of its own at the same moment; their answers in order."""
    gate = threading.Barrier(len(calls))
    answers = [None] * len(calls)

    def client(k, method, params):
        conn, send, answer = rpc_client()
        try:
            gate.wait(e2e.NEVER)
            send(method, params)
            answers[k] = answer()
        finally:
            conn.close()

    threads = [threading.Thread(target=client, daemon=True, args=(k, m, p)) for k, (m, p) in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(e2e.NEVER)
    check(all(a is not None for a in answers), f"not all answered: {answers}")
    return answers


def stored_record(root, key):
    """The record `key` of the user configuration as its file on disk holds it (JSON), or None."""
    try:
        with open(e2e.store_path(root, "/data/user/cfg", key)) as f:
            return json.loads(f.read())
    except (FileNotFoundError, ValueError):
        return None


def same_numbers(a, b):
    """Two records alike, numbers compared within 1e-12 (a field at 0 may be left out)."""
    if isinstance(a, dict) or isinstance(b, dict):
        a, b = a or {}, b or {}
        return all(same_numbers(a.get(k, 0.0), b.get(k, 0.0)) for k in set(a) | set(b))
    if isinstance(a, list) or isinstance(b, list):
        return isinstance(a, list) and isinstance(b, list) and len(a) == len(b) and all(map(same_numbers, a, b))
    return abs(float(a) - float(b)) <= 1e-12


def on_disk(root, key, record, what):
    check(e2e.eventually(lambda: same_numbers(stored_record(root, key), record)),
          f"{what}: {key} on disk is {stored_record(root, key)}, not the change in force {record}")


def case_pending_limits_kept(root):
    """Six times, under a move_joint of joint 1 from 0.5 to 2.5 at 0.5 rad/s, one client narrows joint 1's maximum
    to 2 (refused, "joint 1 of a pending move's target is 2.5, beyond its limit 2") while another sends the
    configured table with joint 2's maximum lowered (1.25 down to 1.0, taken); six times, under a move_linear
    queued behind a slow joint move, one client lowers the Cartesian max_v to 0.1 (refused, below what the line was
    planned with) while another lowers eq_radius (taken). After each pair the record on disk is the change taken,
    the one in force; after a restart on the same data root the limits read back are those taken, and a move of
    joint 2 to 1.5 is refused, "joint 2 of the target is 1.5, beyond its limit 1" (a refused change's take-back
    used to write the record as it was over the accepted one, and the next start came back to the configured
    6.28, a move to 1.5 running there)."""
    d = start(root)
    try:
        configured = result("get_joints_limit")["joints"]
        cart = result("get_cart_limit")
        for trial in range(6):
            what = f"joints, trial {trial + 1}"
            taken = [dict(j) for j in configured]
            taken[1]["max_position"] = 1.25 - 0.05 * trial
            at_start()
            result("move_joint", move([2.5] + START[1:], 0.5))
            refused, accepted = at_once(("set_joints_limit", narrowed_to(configured, 0, 2.0)),
                                        ("set_joints_limit", {"args": {"joints": taken}}))
            check(refused.get("error", {}).get("message") ==
                  "error: joint 1 of a pending move's target is 2.5, beyond its limit 2", f"{what}: {refused}")
            check(accepted.get("result") == {}, f"{what}: {accepted}")
            result("stop_move")
            in_force = result("get_joints_limit")["joints"]
            check(same_numbers(in_force, taken), f"{what}: in force {in_force}")
            on_disk(root, "safe/joint_limit", taken, what)
        tcp = result("get_forward_kin", {"args": {"pose": joint_pose(START)}})
        lower = {"position": dict(tcp["position"]), "rotation": tcp["rotation"]}
        lower["position"]["z"] = lower["position"].get("z", 0.0) - 0.3
        slower = dict(cart, max_v=0.1)
        for trial in range(6):
            what = f"Cartesian, trial {trial + 1}"
            radius = dict(cart, eq_radius=cart["eq_radius"] * (0.75 - 0.05 * trial))
            at_start()
            result("move_joint", move([0.6] + START[1:], 0.02))
            result("move_linear", {"args": {"pose": {"kind": "CARTESIAN", "cart": lower},
                                            "param": {"velocity": 1.0, "acc": cart.get("max_a", 2.0)}}})
            refused, accepted = at_once(("set_cart_limit", {"args": slower}), ("set_cart_limit", {"args": radius}))
            check(refused.get("error", {}).get("message", "").startswith("error: max_v of the Cartesian limit is 0.1, "
                                                                        "below the "), f"{what}: {refused}")
            check(accepted.get("result") == {}, f"{what}: {accepted}")
            result("stop_move")
            in_force = result("get_cart_limit")
            check(same_numbers(in_force, radius), f"{what}: in force {in_force}")
            on_disk(root, "safe/cart_limit", radius, what)
        unstopped("after the trials")
    finally:
        d.kill()
    d = start(root)
    try:
        after = result("get_joints_limit")["joints"]
        check(same_numbers(after, taken), f"after the restart the joint limits are {after}, not {taken}")
        check(same_numbers(result("get_cart_limit"), radius), f"after the restart: {result('get_cart_limit')}")
        at_start()
        beyond = list(START)
        beyond[1] = 1.5
        message = error_of("move_joint", move(beyond, 0.5))
        check(message == "error: joint 2 of the target is 1.5, beyond its limit 1", message)
        still(START, 0.3, "after the refused move")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-pending-e2e-")


if __name__ == "__main__":
    sys.exit(main())
