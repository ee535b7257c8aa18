"""End-to-end cases of moves the simulated arm (orvikd -s under a temporary data root) refuses when it takes them,
through JSON-RPC (port 3020) and Lua (5180): a move refused at its take, and the move queued behind it, stay refused
for every wait that comes later, after another refusal and after a move that ran; the motions the daemon held back
behind it (for their trajectory group or the motion gate) are refused as stopped and never move the arm.
Usage: refusals_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import call, check  # noqa: E402
from grpc_public1_e2e import HTTP, joints, near, powered, result, start  # noqa: E402
from judging_e2e import ELBOW, cart, go, held_speed_move, limits_with, set_limits  # noqa: E402
from limits_e2e import forward, joint_pose, lua_once  # noqa: E402

# Judged from where the speed move leaves the arm, the elbow of the line bends to about 1.70.
WAY = "joint 3 of the way to the target reaches 1.7"
STOPPED = "Faild(Stopped)"


def elbow_near_its_limit():
    """The arm powered at ELBOW with joint 3's maximum at 1.575: the configured limits (to set back) and the tool pose
    of [1.2, 0, 1.57, 0, 1.57, 0], a line to which, from where the held speed move leaves the arm, is refused at its
    take."""
    powered()
    configured = result("get_joints_limit")["joints"]
    go(ELBOW)
    set_limits(limits_with(configured, j3_max=1.575))
    return configured, forward([1.2, 0.0, 1.57, 0.0, 1.57, 0.0])


def left_idle_within_limits(d, configured):
    """The elbow stayed within its limit and the arm is idle; the configured limits are set back."""
    check(max(joints()[2], 0) <= 1.575, f"the elbow at {joints()[2]}")
    check(result("get_robot_state").get("state") == "IDLE", "the arm is not idle")
    set_limits(configured)
    check(d.proc.poll() is None, "the daemon ended")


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
        configured, to = elbow_near_its_limit()
        behind = [0.3, 0.0, 1.5, 0.0, 1.57, 0.0]
        first = refused_round(to, behind)
        second = refused_round(to, behind)
        still_refused(*first, "after the second round")
        go(ELBOW)
        for ids, which in ((first, "first"), (second, "second")):
            still_refused(*ids, f"of the {which} round after a move that ran")
        left_idle_within_limits(d, configured)
    finally:
        d.kill()


def taken_by_daemon(n):
    """At least `n` connections to the JSON-RPC port are open, have brought something and the daemon has read all of
    it (ss: bytes received, none left in the receive queue): calls it has taken and not answered yet."""
    out = subprocess.run(["ss", "-tinH", "state", "established", f"( sport = :{HTTP} )"], capture_output=True,
                         text=True, check=True).stdout
    taken = 0
    queued = None
    for line in out.splitlines():
        if not line[:1].isspace():
            queued = int(line.split()[0])  # Recv-Q of the next socket, whose details follow on the next line
            continue
        received = re.search(r"\bbytes_received:(\d+)", line)
        if queued == 0 and received is not None and int(received.group(1)) > 0:
            taken += 1
    return taken >= n


def behind_refused_line(to, motions):
    """With the arm paused: a joint move of joint 1 by 0.01 rad (the pause holds it, and so the speed move behind
    it, whose hold is counted in cycles, paused or not), the held speed move and the line to `to`; then `motions`
    ((method, params) pairs) sent at once, each on a connection of its own. The arm resumes once the daemon has taken
    them all (the first then waits for its trajectory group, the others for the motion gate), so they were asked for
    before the line is taken, however slow the machine. The line is refused at its take; joint 1 has moved by the
    joint and speed moves alone and the other joints not at all. The answers of `motions`, in order."""
    before = joints()
    check(result("pause_move") == {}, "pause_move")
    step = [before[0] + 0.01] + before[1:]
    result("move_joint", {"args": {"pose": joint_pose(step), "param": {"velocity": 0.5, "acc": 1}}})
    held_speed_move()
    line = result("move_linear", {"args": {"pose": cart(to), "param": {"velocity": 0.1, "acc": 0.5}}}).get("id", 0)
    check(line != 0, "no id for the line")
    answers = [None] * len(motions)

    def send(k, method, params):
        answers[k] = call(HTTP, method, params)

    threads = [threading.Thread(target=send, args=(k, *m), daemon=True) for k, m in enumerate(motions)]
    for t in threads:
        t.start()
    check(e2e.eventually(lambda: taken_by_daemon(len(motions))), f"{len(motions)} call(s) not taken by the daemon")
    check(result("resume_move") == {}, "resume_move")
    for t in threads:
        t.join(e2e.NEVER)
        check(not t.is_alive(), "a call behind the line was not answered")
    waited = call(HTTP, "wait_move", {"args": {"id": line}})
    # The further joint 1 has gone, the less the elbow bends on the way.
    check("error" in waited and "joint 3 of the way to the target reaches 1." in waited["error"]["message"]
          and ", beyond its limit 1.575" in waited["error"]["message"], f"wait_move of line {line}: {waited}")
    result("wait_move")
    after = joints()
    check(0.011 < after[0] - before[0] < 0.05 and near(after[1:], before[1:], 1e-6),
          f"the arm moved from {before} to {after}")
    return answers


def case_refused_at_take_held(root):
    """From [0, 0, 1.57, 0, 1.57, 0] with joint 3's maximum at 1.575, the arm paused: a short joint move, the held
    speed move of joint 1 and move_linear to the tool pose of [1.2, 0, 1.57, 0, 1.57, 0] (v 0.1, a 0.5), which is
    refused at its take; behind it, asked for before it is taken, toward_joint [1.21, 0, 1.57, 0, 1.57, 0]; then three
    move_pvat points; then move_trajectory of a stored trajectory, whose approach move goes behind the line. Each is
    answered Stopped and none moves the arm (each was answered its id and ran from where the arm stopped, the toward
    move swinging joint 1 by 1.19 rad)."""
    d = start(root)
    try:
        configured, to = elbow_near_its_limit()
        samples = [{"joints": [{"pose": q} for q in [j1] + ELBOW[1:]], "duration": t}
                   for j1, t in ((0.3, 0.5), (0.4, 1.0))]
        check(result("save_trajectory", {"args": {"name": "behind_line", "data": {"data": samples}}}) == {},
              "save_trajectory")

        def point(j1):
            return ("move_pvat", {"args": {"joints": [{"pose": q, "velocity": 0} for q in [j1] + ELBOW[1:]],
                                           "duration": 1.0}})

        rounds = (
            ("toward_joint", [("toward_joint", {"args": {"pose": joint_pose([1.21] + ELBOW[1:]),
                                                         "param": {"velocity": 0.5, "acc": 1}}})]),
            ("move_pvat", [point(0.1), point(0.2), point(0.3)]),
            ("move_trajectory", [("move_trajectory", {"args": {"name": "behind_line"}})]),
        )
        for what, motions in rounds:
            for k, answer in enumerate(behind_refused_line(to, motions)):
                check("error" in answer and answer["error"]["message"] == "cmd error: Faild(Stopped)",
                      f"{what} {k + 1} behind the line: {answer}")
        left_idle_within_limits(d, configured)
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-refusals-e2e-")


if __name__ == "__main__":
    sys.exit(main())
