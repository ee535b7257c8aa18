"""End-to-end cases of motion commands the arm must not carry out: orvikd in simulation-only mode under a temporary
data root, driven over JSON-RPC (port 3020). Each refused command answers an error and the joints stay where they
are (watched through get_kin_data); which layer refuses (the robot handle or the controller behind it) and its
wording are not part of the check.
A start or a move during a power-down is refused, saying so, and the arm ends off. A power-down runs to its end
when its client leaves, and stops the joints before it cuts the power, also right after a start. A power-down or a
reboot called by a script on a Lua port (plain sockets) runs to its end although its joint stop ends the script. Force mode ended
under a move while a force acts lets the move end at its target, with no step beyond the speed limits.
Usage: motion_guard_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import json
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import call, check  # noqa: E402
from grpc_public1_e2e import HTTP, joints, kin, near, powered, start  # noqa: E402


def refused(method, args, what):
    """Sends `method` and checks that it answers an error."""
    r = call(HTTP, method, {"args": args})
    check("error" in r and "result" not in r, f"{what}: answered {r}")
    return r["error"]


def still(before, what, seconds=0.5):
    """Watches the joints for `seconds`: they stay at `before`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        now = joints()
        check(near(now, before, 1e-6), f"{what}: the arm moved: {before} -> {now}")
        time.sleep(0.02)


def case_pvat_swing(root):
    """A PVAT point at the current position, at rest, with an end acceleration of -33.3 rad/s^2 on joint 3 over
    3 s: its polynomial swings joint 3 far beyond the speed limit between the ends. Refused; nothing moves. Points
    with a duration below one control cycle, or a number that is not finite, are refused too."""
    d = start(root)
    try:
        powered()
        before = joints()
        points = [{"pose": q, "velocity": 0.0, "acc": 0.0} for q in before]
        points[2]["acc"] = -33.3
        refused("move_pvat", {"joints": points, "duration": 3.0}, "the swinging PVAT point")
        still(before, "the swinging PVAT point")

        at_rest = [{"pose": q} for q in before]
        for duration in (0.0, -1.0, 0.005, "NaN"):
            refused("move_pvat", {"joints": at_rest, "duration": duration}, f"a point of duration {duration}")
        bad = [dict(p) for p in at_rest]
        bad[0]["pose"] = "Infinity"
        refused("move_pvat", {"joints": bad, "duration": 0.5}, "a point at an infinite position")
        still(before, "the refused points")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_endless_time(root):
    """move_joint asked to last 1e300 s: refused, or run no faster than the time asks; never at the limits. A
    Cartesian move_linear to the tool's own position with a quaternion holding NaN: refused, never turned to the
    identity rotation."""
    d = start(root)
    try:
        powered()
        before = joints()
        target = list(before)
        target[0] += 0.5
        r = call(HTTP, "move_joint", {"args": {"pose": {"kind": "JOINT", "joint": {"joint": target}},
                                               "param": {"velocity": 0.2, "acc": 2, "time": 1e300}}})
        check("error" in r or "result" in r, f"move_joint: {r}")
        still(before, f"the move of 1e300 s ({r})")

        tcp = kin()["actual_tcp_pose"]
        p = tcp.get("position", {})
        cart = {"position": {"x": p.get("x", 0.0), "y": p.get("y", 0.0), "z": p.get("z", 0.0)},
                "rotation": {"quaternion": {"w": "NaN", "i": 0, "j": 0, "k": 0}}}
        result = call(HTTP, "stop_move")
        check("result" in result, f"stop_move: {result}")
        before = joints()
        refused("move_linear", {"pose": {"kind": "CARTESIAN", "cart": cart}, "param": {"velocity": 0.1, "acc": 0.5}},
                "the NaN rotation")
        still(before, "the NaN rotation")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def state():
    r = call(HTTP, "get_robot_state")
    check("result" in r, f"get_robot_state: {r}")
    return r["result"].get("state")


def logged(d, text, times):
    """Waits until the daemon has printed `times` lines holding `text`."""
    end = time.monotonic() + 60
    while sum(text in line for line in list(d.lines)) < times:
        check(time.monotonic() < end, f"{text!r} not printed {times} times")
        time.sleep(0.02)


def case_start_in_powerdown(root):
    """While a power-down runs (it stops the joints, waits 3 s and cuts the power), start_sys and move_joint are
    refused, saying a power-down is under way, and the arm (its state watched through get_robot_state) is not
    started again: it ends ROBOT_OFF and stays off (start_sys was answered {} in the middle of a power-down, the
    arm went IDLE and then off). Once the power-down has been answered, start_sys powers the arm on again."""
    d = start(root)
    try:
        powered()
        before = joints()
        for attempt in range(3):
            answers = {}
            down = threading.Thread(target=lambda: answers.update(down=call(HTTP, "powerdown")))
            down.start()
            logged(d, "INFO velmar::cmd::system - powerdown(())", attempt + 1)
            # The joints stopped: from here on, IDLE means something started the arm again.
            while state() not in ("ROBOT_ON", "STOP") and down.is_alive():
                time.sleep(0.02)
            under_way = down.is_alive()
            start_answer = call(HTTP, "start_sys")
            move_answer = call(HTTP, "move_joint", {"args": {"pose": {"kind": "JOINT", "joint": {"joint": before}},
                                                             "param": {"velocity": 0.2, "acc": 1}}})
            seen = set()
            while down.is_alive():
                seen.add(state())
                time.sleep(0.02)
            down.join()
            check(answers.get("down", {}).get("result") == {}, f"powerdown: {answers}")
            if not under_way:
                # The power-down ended before start_sys was sent (a very slow machine): nothing to judge; again.
                check(attempt < 2, "the power-down never lasted until start_sys was sent")
                powered()
                continue
            for name, r in (("start_sys", start_answer), ("move_joint", move_answer)):
                check(r.get("error", {}).get("message") == "error: a power-down is under way",
                      f"{name} during the power-down: {r}")
            check("IDLE" not in seen and "MOVING" not in seen, f"the arm started during the power-down: {seen}")
            end = time.monotonic() + 0.5
            while time.monotonic() < end:
                check(state() == "ROBOT_OFF", f"after the power-down the arm is {state()}")
                time.sleep(0.02)
            break
        r = call(HTTP, "start_sys")
        check(r.get("result") == {}, f"start_sys after the power-down: {r}")
        powered()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def states_until(done, period=0.02):
    """The robot states get_robot_state answers, each change in order, polled until `done(state)` holds for the
    state just read. Every state read is kept, the one that ends the wait too."""
    seen = []
    end = time.monotonic() + e2e.NEVER
    while True:
        s = state()
        if not seen or seen[-1] != s:
            seen.append(s)
        if done(s):
            return seen
        check(time.monotonic() < end, f"still waiting after {e2e.NEVER} s; the states seen: {seen}")
        time.sleep(period)


def logged_states(d, text, times, last, timeout=e2e.NEVER):
    """The robot states the daemon logged as it changed them ("rc event: RobotStateChange(Stop).", named as
    get_robot_state names them: STOP) after its `times`-th line holding `text`, once the last of them is `last`
    (waited for up to `timeout` s). Unlike polling, the log misses no state however busy the machine."""
    def since():
        lines, n = list(d.lines), 0
        for i, line in enumerate(lines):
            n += text in line
            if n == times:
                found = (re.search(r"rc event: RobotStateChange\((\w+)\)", l) for l in lines[i + 1:])
                return [re.sub(r"(?<!^)([A-Z])", r"_\1", m.group(1)).upper() for m in found if m]
        return []
    check(e2e.eventually(lambda: since()[-1:] == [last], timeout), f"{last} not logged after {text!r}: {since()}")
    return since()


def stopped_before_off(seen, what):
    """The power went with the joints disabled and braked: right before ROBOT_OFF the arm was STOP (after a stop
    sequence) or ROBOT_ON (a start that never enabled them), and never IDLE once it had begun to stop. True when
    the arm had power while `seen` was taken."""
    check(seen and seen[-1] == "ROBOT_OFF", f"{what}: not ROBOT_OFF at the end: {seen}")
    before = [s for s in seen if s != "ROBOT_OFF"]
    if not before:
        return False
    check(before[-1] in ("STOP", "ROBOT_ON"), f"{what}: the power went under {before[-1]}: {seen}")
    first_stop = next((i for i, s in enumerate(seen) if s in ("STOPPING", "STOP")), len(seen))
    check("IDLE" not in seen[first_stop:], f"{what}: IDLE after the joints had begun to stop: {seen}")
    return True


def case_powerdown_client_leaves(root):
    """A JSON-RPC powerdown whose HTTP client closes its connection 0.5 s after sending it (while the power-down
    waits out its 3 s) still runs to its end: the joints stop, then the power is cut and the arm is ROBOT_OFF (it
    used to stop halfway, the joints disabled and the power on). Once the power-down has ended the arm starts
    again."""
    d = start(root)
    try:
        powered()
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "powerdown"}).encode()
        s = socket.create_connection(("127.0.0.1", HTTP), timeout=5)
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                  + str(len(body)).encode() + b"\r\n\r\n" + body)
        logged(d, "INFO velmar::cmd::system - powerdown(())", 1)
        time.sleep(0.5)
        s.close()
        states_until(lambda s: s == "ROBOT_OFF")
        seen = logged_states(d, "INFO velmar::cmd::system - powerdown(())", 1, "ROBOT_OFF")
        check(stopped_before_off(seen, "the power-down of a client that left"), f"the arm had no power: {seen}")
        # The power-down ends once the power-off has been confirmed; until then a start is refused.
        answers = []
        check(e2e.eventually(lambda: answers.append(call(HTTP, "start_sys")) or answers[-1].get("result") == {}),
              f"start_sys after the power-down: {answers[-1:]}")
        check(all(a.get("result") == {} or a.get("error", {}).get("message") == "error: a power-down is under way"
                  for a in answers), f"start_sys answers: {answers}")
        powered()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_start_then_powerdown(root):
    """start_sys and, 15 to 60 ms later on another connection, powerdown (the page's two buttons pressed one after
    the other): the start is answered {} when it ended first, else refused because a power-down is under way; the
    power-down stops the joints (brakes on, drives off) before it cuts the power, and the arm ends ROBOT_OFF,
    never IDLE once it has begun to stop (it used to go IDLE within 0.3 s of the refusal and stay so until the
    power was cut, no joint disabled and no brake engaged). A power-down that begins before the start's power-on
    leaves the arm off."""
    d = start(root)
    try:
        downs = 0  # the power-downs asked so far: the daemon logs each as it begins
        for delay in (0.015, 0.03, 0.045, 0.06):
            # From ROBOT_OFF, as the page's first button finds the arm after a power-down.
            if state() != "ROBOT_OFF":
                downs += 1
                r = call(HTTP, "powerdown")
                check(r.get("result") == {} and state() == "ROBOT_OFF", f"powerdown before the start: {r}, {state()}")
            answers = {}
            started = threading.Thread(target=lambda: answers.update(start=call(HTTP, "start_sys")))
            down = threading.Thread(target=lambda: answers.update(down=call(HTTP, "powerdown")))
            started.start()
            time.sleep(delay)
            downs += 1
            down.start()
            seen = states_until(lambda _: not down.is_alive())
            started.join()
            down.join()
            seen.append(state())
            what = f"powerdown {delay * 1000:.0f} ms after start_sys"
            check(answers["down"].get("result") == {}, f"{what}: {answers}")
            start_answer = answers["start"]
            check(start_answer.get("result") == {} or
                  start_answer.get("error", {}).get("message") == "error: a power-down is under way",
                  f"{what}: start_sys answered {start_answer}")
            if start_answer.get("result") == {} or any(s != "ROBOT_OFF" for s in seen):
                # The arm had power: judged on every state it went through from the power-down's beginning on.
                seen = logged_states(d, "INFO velmar::cmd::system - powerdown(())", downs, "ROBOT_OFF")
            if not stopped_before_off(seen, what):
                # The power-down began before the start's power-on: the start is refused, nothing comes on.
                check(start_answer.get("error", {}).get("message") == "error: a power-down is under way",
                      f"{what}: the arm stayed off, start_sys answered {start_answer}")
    finally:
        d.kill()


def start_lua(root, env=None):
    """orvikd with its JSON-RPC port and both Lua program servers (single-VM 5180, multi-VM 3010) listening."""
    from lua_e2e import start as lua_start
    if env is None:
        return lua_start(root)
    e2e.needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = e2e.Daemon(root, ["-s"], realtime=False, env=env)
    e2e.wait_served(d, HTTP)
    d.wait_line("Lua Server listening: 5180")
    d.wait_line("Lua Mul Server listening: 3010")
    return d


def case_lua_powerdown(root):
    """print(powerdown()) from a script on the single-VM Lua port 5180, then on the multi-VM port 3010, the arm
    idle: the power-down's own joint stop ends the script, and the power-down runs on to its end all the same: the
    joints stop, the power is cut and the arm is ROBOT_OFF (judged on the states the daemon logged). It used to stop
    halfway, the joints disabled and the power on, and every later start was refused as if a power-down were still
    under way until the daemon restarted. JSON-RPC start_sys then powers the arm on again."""
    from lua_e2e import MUL, SINGLE, Client
    d = start_lua(root)
    try:
        for n, port in enumerate((SINGLE, MUL), 1):
            what = f"powerdown() on port {port}"
            powered()
            c = Client(port)
            try:
                c.send("print(powerdown())")
                # Its three syncs of every file system each wait for what other programs write meanwhile: a
                # minute each at most, on a disk that a neighbour floods.
                seen = logged_states(d, "INFO velmar::cmd::system - powerdown(())", n, "ROBOT_OFF", 3 * e2e.NEVER)
                check(stopped_before_off(seen, what), f"{what}: the arm had no power: {seen}")
                answers = []
                check(e2e.eventually(lambda: answers.append(call(HTTP, "start_sys")) or answers[-1].get("result") == {}),
                      f"start_sys after {what}: {answers[-1:]}")
                check(all(a.get("result") == {} or a.get("error", {}).get("message") == "error: a power-down is under way"
                          for a in answers), f"start_sys answers after {what}: {answers}")
            finally:
                c.close()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_lua_reboot(root):
    """reboot() from a script on port 5180, then on port 3010, the arm idle: the reboot's joint stop ends the script,
    and the reboot runs the reboot program all the same (a stand-in first on the daemon's PATH that only leaves a
    mark and exits 1); it used to end at the joint stop, the program never run."""
    from lua_e2e import MUL, SINGLE, Client
    from restart_e2e import stand_in_reboot
    d = start_lua(root, {"PATH": stand_in_reboot(root)})
    marks = os.path.join(root, "reboot-calls")

    def runs():
        if not os.path.exists(marks):
            return 0
        with open(marks) as f:
            return f.read().count("called")

    try:
        for n, port in enumerate((SINGLE, MUL), 1):
            powered()
            c = Client(port)
            try:
                c.send("reboot()")
                logged(d, "INFO velmar::cmd::system - reboot(())", n)
                check(e2e.eventually(lambda: runs() == n), f"reboot() on port {port}: the program ran {runs()} times")
            finally:
                c.close()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_force_end_under_move(root):
    """Force mode ended under a joint move while a force acts: start_force_mode yielding along z at up to 0.03 m/s,
    set_tcp_force 40 N along z (left on), move_joint of joint 1 0.5 -> 1.5 at 0.15 rad/s, and end_force_mode once
    the force has pushed joint 3 0.15 rad off the move's path (answered {}). The yielding is slow enough that the
    arm stays seconds away from the stretched elbow, where the force left on drives the joints into the step guard,
    however late a busy machine lets the end arrive. The offsets stop growing and go back while the move
    runs on: get_motion_state answers FINISHED only with the arm at the move's target, no joint steps beyond one
    cycle's allowed motion (recorded every cycle) and the arm is not stopped (the end waited for the move, and
    the force drove joints 2-4 on, faster and faster, into the step guard's emergency stop)."""
    from limits_e2e import START, at_start, joint_pose, recorded_steps_within_speed, result
    d = start(root)
    try:
        at_start()
        check(result("start_force_mode", {"args": {"limit": {"position": {"z": 0.03}}}}) == {}, "start_force_mode")
        check(result("set_tcp_force", {"args": {"force": {"z": 40}}}) == {}, "set_tcp_force")
        result("start_record_trajectory", {"args": {"kind": "PT", "duration": 0.01}})
        target = [1.5] + START[1:]
        mid = result("move_joint", {"args": {"pose": joint_pose(target), "param": {"velocity": 0.15, "acc": 2}}})
        check(e2e.eventually(lambda: abs(joints()[2] - START[2]) > 0.15), "the force did not move the arm")
        check(result("end_force_mode") == {}, "end_force_mode")
        end = time.monotonic() + e2e.NEVER
        while result("get_motion_state", {"args": mid}).get("state") != "FINISHED":
            check(time.monotonic() < end, "the move did not finish")
            time.sleep(0.02)
        now = joints()
        check(near(now, target, 1e-6), f"FINISHED at {now}, sent to {target}")
        check(result("set_tcp_force", {"args": {}}) == {}, "set_tcp_force 0")
        recorded_steps_within_speed("force_end", "the move after the end of force mode")
        state = result("get_robot_state").get("state")
        check(state == "IDLE", f"the arm is {state} after the move")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-motion-guard-e2e-")


if __name__ == "__main__":
    sys.exit(main())
