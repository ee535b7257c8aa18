"""End-to-end cases of the joint and Cartesian limits and the disk (orvikd -s under a temporary data root): limits
accepted before and as another program filled the data root (a tmpfs in a mount namespace of the case's own) are
in force after a restart on the still-full disk, and a move beyond them is refused through JSON-RPC, gRPC and Lua;
with the settings store's directory replaced by a file, a limit change is answered as not stored (JSON-RPC, gRPC)
and the next one refused before it is sent, and after a restart the limits are those stored; stored joint limits
that the start cannot put in force hold every motion, on every route, until a client sets the joint limits, and so
do the other stored settings that shape what the arm does, each until it is set again; a limit change waits for
the decisions of the changes in flight before it, not for their writes.
Usage: limits_disk_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import http.client
import json
import math
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from data_e2e import NO_SPACE, fill, in_mount_namespace, small_disk  # noqa: E402
from e2e import call, check, needs_root  # noqa: E402
from grpc_public1_e2e import HTTP, Public, near, powered, result, start, wait_joints  # noqa: E402
from limits_e2e import START, Private, error_of, joint_pose, lua_once, still  # noqa: E402
from pending_e2e import on_disk, same_numbers, stored_record  # noqa: E402


def with_joint(limits, joint, maximum):
    changed = [dict(j) for j in limits]
    changed[joint]["max_position"] = maximum
    return changed


def with_joint2_max(limits, maximum):
    return with_joint(limits, 1, maximum)


def case_limits_full_disk_restart(root):
    """The data root on a small tmpfs: joint 2's maximum narrowed to 0.8 and answered, then another program fills
    the disk to the last byte and the Cartesian eq_radius set to 0.04 is answered (written in the stores'
    reserve). After a restart on the still-full disk (the stores refuse every change there) the limits in force
    are those answered, not the configured 6.28 and 0.05, nothing says they could not be applied, a move of joint 2
    to 0.7 runs, and one to 1.5 is refused through JSON-RPC, gRPC MoveJ and Lua movej with the limit named (the
    start used to ask the full stores for room before it applied the stored limits, and the move ran to 1.5)."""
    needs_root()
    if in_mount_namespace("limits_full_disk_restart"):
        return
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    data = small_disk(root)
    filler = os.path.join(data, "filler")
    try:
        d = start(root)
        try:
            joints = with_joint2_max(result("get_joints_limit")["joints"], 0.8)
            check(call(HTTP, "set_joints_limit", {"args": {"joints": joints}}).get("result") == {},
                  "set_joints_limit before the disk filled")
            cart = dict(result("get_cart_limit"), eq_radius=0.04)
            fill(filler)
            r = call(HTTP, "set_cart_limit", {"args": cart})
            check(r.get("result") == {}, f"set_cart_limit right after the disk filled: {r}")
            on_disk(root, "safe/joint_limit", joints, "joint limits")
            on_disk(root, "safe/cart_limit", cart, "Cartesian limit")
            # The disk is full for the stores too: they take no change from now on.
            check(e2e.eventually(lambda: NO_SPACE in call(HTTP, "set_item", {"args": {"key": "k", "value": "v"}})
                                 .get("error", {}).get("message", "")), "the stores take changes on the full disk")
        finally:
            d.kill()
        d = start(root)  # the disk still full
        try:
            d.wait_line("finish init velmar")
            out = d.output()
            check("not in force" not in out, f"the start says the stored limits are not in force:\n{out[-3000:]}")
            in_force = result("get_joints_limit")["joints"]
            check(same_numbers(in_force, joints), f"the joint limits after the restart: {in_force}")
            check(same_numbers(result("get_cart_limit"), cart), f"the Cartesian limit: {result('get_cart_limit')}")
            err = call(HTTP, "set_item", {"args": {"key": "k", "value": "v"}}).get("error", {})
            check(NO_SPACE in err.get("message", ""), f"a change taken on the full disk: {err}")

            powered()
            within = list(START)
            within[1] = 0.7
            result("move_joint", {"args": {"pose": joint_pose(within), "param": {"velocity": 1, "acc": 2}}})
            result("wait_move")
            before = wait_joints(within)
            beyond = list(START)
            beyond[1] = 1.5
            text = "joint 2 of the target is 1.5, beyond its limit 0.8"
            message = error_of("move_joint", {"args": {"pose": joint_pose(beyond),
                                                       "param": {"velocity": 1, "acc": 2}}})
            check(message == "error: " + text, message)
            Public(root).status("MoveJ", 10, f'Custom("{text}")', joint_pose_to=beyond, pose_is_joint_angle=True,
                                velocity=1.0, acceleration=2.0)
            out = lua_once("print('beyond', pcall(movej, {j1 = 0.5, j2 = 1.5, j3 = 1.57, j4 = 0, j5 = 1.57, j6 = 0}, 2, "
                           "1))\n")
            check(f'beyond\tfalse\tCustom("{text}")\t' in out, f"Lua: {out[-2000:]!r}")
            still(before, what="after the moves beyond the limit")
            check(near(wait_joints(before), before), "the arm moved")
        finally:
            d.kill()
    finally:
        subprocess.run(["umount", "-l", data])


def case_limits_store_unwritable(root):
    """The settings store's directory replaced by a file, as another program could: the next limit change
    (JSON-RPC set_joints_limit) is taken by the controller and answered as in force but not stored, naming the
    store's directory; once the store knows, a change (gRPC SetCartesianConfig of the private service, a Cartesian
    limit) is refused before it is sent and the limit in force stays. After a restart with the directory back,
    the limits are the ones stored before (both changes used to be answered {} and were gone after the restart).
    A change made then is answered once it is on disk."""
    d = start(root)
    cfg = os.path.dirname(e2e.store_path(root, "/data/user/cfg", "x"))
    aside = cfg + ".aside"
    store = (f"the store {cfg} cannot write to its directory (Not a directory): try again once it can")
    try:
        configured = result("get_joints_limit")["joints"]
        cart = result("get_cart_limit")
        stored = with_joint2_max(configured, 1.0)
        check(result("set_joints_limit", {"args": {"joints": stored}}) == {}, "set_joints_limit before")
        on_disk(root, "safe/joint_limit", stored, "the limits stored before")
        os.rename(cfg, aside)
        with open(cfg, "w") as f:
            f.write("not a directory")
        narrowed = with_joint2_max(configured, 0.8)
        message = error_of("set_joints_limit", {"args": {"joints": narrowed}})
        check(message == "error: the limits are in force but not stored: " + store, message)
        check(same_numbers(result("get_joints_limit")["joints"], narrowed), "the change taken is not in force")
        Public(root)  # generates the message classes Private takes
        private = Private()
        req = private.req("SetCartesianConfig")
        req.max_v = cart["max_v"] / 2
        req.max_acc = cart["max_a"]
        private.status("SetCartesianConfig", 10, f'Custom("{store}")', req)
        check(same_numbers(result("get_cart_limit"), cart), f"the Cartesian limit changed: {result('get_cart_limit')}")
    finally:
        d.kill()
    os.remove(cfg)
    os.rename(aside, cfg)
    d = start(root)
    try:
        after = result("get_joints_limit")["joints"]
        check(same_numbers(after, stored), f"the joint limits after the restart: {after}, not those stored")
        check(same_numbers(result("get_cart_limit"), cart), f"the Cartesian limit: {result('get_cart_limit')}")
        again = with_joint2_max(configured, 0.9)
        check(result("set_joints_limit", {"args": {"joints": again}}) == {}, "set_joints_limit after")
        check(same_numbers(stored_record(root, "safe/joint_limit"), again), "answered before it was on disk")
    finally:
        d.kill()


def case_limits_stored_unusable(root):
    """A joint limits record that does not decode left on the data root before the start: the start says in its log
    that the stored joint limits are not in force and why, and every motion is refused in those words, through
    JSON-RPC move_joint and speed_joint, gRPC MoveJ, Lua movej and the Modbus move coil (exception 06), while the
    arm stays (the start used to go on under the configured limits, wider than those once accepted). Once a client
    sets the joint limits, the arm moves. An empty record (a file another program cut to nothing) holds them the
    same way (the start used to apply the configured limits without a word)."""
    record = e2e.store_path(root, "/data/user/cfg", "safe/joint_limit")
    os.makedirs(os.path.dirname(record), exist_ok=True)
    text = ("the stored joint limits are not in force (its record does not decode): the robot takes no motion "
            "until joint limits are set (set_joints_limit)")
    open(record, "w").close()
    d = start(root)
    try:
        d.wait_line("ERROR velmar::cmd::safe - " + text)
        powered()
        before = wait_joints(result("get_kin_data")["actual_joint_pose"])
        move = {"args": {"pose": joint_pose([0.5] + before[1:]), "param": {"velocity": 1, "acc": 2}}}
        check(error_of("move_joint", move) == "error: " + text, "move_joint with an empty record")
        still(before, what="while an empty record holds the motions")
    finally:
        d.kill()
    with open(record, "w") as f:
        f.write('[{"min_position": ')
    d = start(root)
    try:
        from modbus_e2e import master
        d.wait_line("ERROR velmar::cmd::safe - " + text)
        powered()
        before = wait_joints(result("get_kin_data")["actual_joint_pose"])
        target = [0.5] + before[1:]
        move = {"args": {"pose": joint_pose(target), "param": {"velocity": 1, "acc": 2}}}
        check(error_of("move_joint", move) == "error: " + text, "move_joint")
        check(error_of("speed_joint", {"args": {"speed": {"joint": [0.1] + [0.0] * 5}, "param": {"acc": 1}}}) ==
              "error: " + text, "speed_joint")
        Public(root).status("MoveJ", 10, f'Custom("{text}")', joint_pose_to=target, pose_is_joint_angle=True,
                            velocity=1.0, acceleration=2.0)
        out = lua_once("print('held', pcall(movej, {j1 = 0.5, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, 2, 1))\n")
        check(f'held\tfalse\tCustom("{text}")\t' in out, f"Lua: {out[-2000:]!r}")
        m = master()
        check(m.connect(), "no Modbus connection")
        block = [0] * 12
        block[1] = 0x4000  # joint 1 to a quarter turn
        check(not m.write_registers(300, block, slave=1).isError(), "joint block")
        check(not m.write_registers(351, [2000, 1000], slave=1).isError(), "move parameters")
        refused = m.write_coil(350, True, slave=1)
        check(refused is not None and refused.isError() and getattr(refused, "exception_code", None) == 6,
              f"the move coil: {refused}")
        m.close()
        still(before, what="while the stored limits are not in force")

        configured = result("get_joints_limit")["joints"]
        check(result("set_joints_limit", {"args": {"joints": configured}}) == {}, "set_joints_limit")
        result("move_joint", move)
        result("wait_move")
        wait_joints(target)
    finally:
        d.kill()


def sent_call(method, params, source="127.0.0.1"):
    """A JSON-RPC call sent on a connection of its own, from the loopback address `source`: the connection, for
    answer_of."""
    conn = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=e2e.NEVER, source_address=(source, 0))
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params})
    conn.request("POST", "/", body, {"Content-Type": "application/json"})
    return conn


def answer_of(conn):
    try:
        return json.loads(conn.getresponse().read())
    finally:
        conn.close()


IN_FLIGHT = 40


def case_limits_narrowing_in_stream(root):
    """One client keeps 40 set_joints_limit calls of the limits in force in flight, each on a connection of its
    own; once each has been answered, it stops sending and another client narrows joint 1's maximum to 2.0, behind
    the 40 in flight. The narrowing is in force (get_joints_limit reads it, or its answer came, which the controller
    gives only once it took the change) within a bound set by the daemon's own durable write: at least 2 s, and eight
    lone limit changes, each answered once its record is on disk (a change held the limits gate until its record
    was written, so the narrowing waited for the 40 writes before it, some 12 s, about forty lone changes). Every
    call is answered {}, and the record on disk is the limits in force."""
    d = start(root)
    try:
        configured = result("get_joints_limit")["joints"]
        same = {"args": {"joints": configured}}
        lone = []
        for _ in range(5):
            began = time.monotonic()
            r = answer_of(sent_call("set_joints_limit", same))
            check(r.get("result") == {}, f"a lone set_joints_limit: {r}")
            lone.append(time.monotonic() - began)
        print("lone:", " ".join(f"{t:.3f}" for t in lone))
        lone = sorted(lone)[len(lone) // 2]
        bound = max(2.0, 8 * lone)

        stop = threading.Event()
        sending = threading.Lock()  # a call of the stream is sent under it: once stopped under it, none follows
        lock = threading.Lock()
        answers = []

        def stream():
            while True:
                with sending:
                    if stop.is_set():
                        return
                    conn = sent_call("set_joints_limit", same, source="127.0.0.2")
                r = answer_of(conn)
                with lock:
                    answers.append(r)

        threads = [threading.Thread(target=stream, daemon=True) for _ in range(IN_FLIGHT)]
        for t in threads:
            t.start()
        check(e2e.eventually(lambda: len(answers) >= IN_FLIGHT), f"the stream got {len(answers)} answers")
        with sending:
            stop.set()  # the calls in flight now were sent before the narrowing
        narrowed = with_joint(configured, 0, 2.0)
        conn = sent_call("set_joints_limit", {"args": {"joints": narrowed}})
        sent = time.monotonic()
        narrowing = {}

        def answered():
            narrowing["r"] = answer_of(conn)
            narrowing["at"] = time.monotonic()

        t = threading.Thread(target=answered, daemon=True)
        t.start()
        check(e2e.eventually(lambda: "r" in narrowing or
                             result("get_joints_limit")["joints"][0]["max_position"] == 2.0),
              "the narrowing is never in force nor answered")
        in_force = min(time.monotonic(), narrowing.get("at", math.inf)) - sent
        print(f"a lone limit change answered within {lone:.3f} s; the narrowing behind {IN_FLIGHT} in flight in "
              f"force after {in_force:.3f} s (bound {bound:.3f} s)")
        check(in_force <= bound, f"the narrowing in force after {in_force:.3f} s, beyond {bound:.3f} s "
                                 f"(a lone change answered within {lone:.3f} s)")
        t.join(e2e.NEVER)
        check(narrowing.get("r", {}).get("result") == {}, f"the narrowing: {narrowing}")
        for t in threads:
            t.join(e2e.NEVER)
        check(all(not t.is_alive() for t in threads), "a call of the stream never answered")
        check(all(r.get("result") == {} for r in answers), f"{[r for r in answers if r.get('result') != {}][:3]}")
        # The last change in force is the narrowing, or a change of the stream sent just before it, which the
        # daemon may take after it (two clients' calls sent at once are taken in either order).
        limits = result("get_joints_limit")["joints"]
        check(same_numbers(limits, narrowed) or same_numbers(limits, configured), f"the limits in force: {limits}")
        on_disk(root, "safe/joint_limit", limits, "the limits in force")
    finally:
        d.kill()


# The stored settings besides the limits that shape what the arm does, in the order a refusal names them: the key,
# its store, the hold's words, and the JSON-RPC setter (set_<method>, which the hold names) that sets it again with
# `again(got)`, `got` what its getter read before.
USER, ARM = "/data/user/cfg", "/data/data/rc/arm_cfg"
SETTINGS = [
    ("kinematic/velocity_factor", USER, "the stored velocity factor is not in force",
     "the velocity factor is set", "kin_factor", lambda got: {"speed_factor": 10}),
    ("kinematic/tcp", USER, "the stored TCP is not in force", "the TCP is set", "tcp",
     lambda got: {"position": {"z": 0.1}}),
    ("dynamic/payload", USER, "the stored payload is not in force", "the payload is set", "payload",
     lambda got: {"mass": 2}),
    ("dynamic/gravity", USER, "the stored gravity is not in force", "the gravity is set", "gravity",
     lambda got: got),
    ("safe/collision_detector", USER, "the stored collision detector is not in force",
     "the collision detector is set", "collision_detector", lambda got: got),
    ("safe/collision_torque_diff", USER, "the stored collision torque differences are not in force",
     "the collision torque differences are set", "collision_torque_diff", lambda got: got),
    ("kinematic/dh", ARM, "the stored DH parameters are not in force", "DH parameters are set", "dh",
     lambda got: got),
    ("motor/servo", ARM, "the stored servo parameters are not in force", "servo parameters are set",
     "servo_params", lambda got: got),
]


def case_settings_stored_unusable(root):
    """The velocity factor, TCP, payload, gravity, collision detector and torque differences, DH and servo
    parameters set before, then their records emptied (a file another program cut to nothing), and on a second
    start written "\\0garbage{": at each start the log names every one of them as not in force, and every motion is
    refused in the words of the first one held (JSON-RPC move_joint, Lua movej), the arm staying (the start used to
    put the configured defaults in force without a word, and move_joint ran at full speed with no tool or payload).
    Setting each again through its JSON-RPC method ends its hold, the refusal then naming the next; once all are
    set the arm moves, and after a restart nothing is held and what was set is in force."""
    d = start(root)
    try:
        got = {method: result("get_" + method) for _, _, _, _, method, _ in SETTINGS}
        for _, _, _, _, method, again in SETTINGS:
            check(result("set_" + method, {"args": again(got[method])}) == {}, f"set_{method}")
    finally:
        d.kill()
    for variant, text in (("empty", b""), ("undecodable", b"\0garbage{")):
        for key, store, *_ in SETTINGS:
            path = e2e.store_path(root, store, key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(text)
        d = start(root)
        try:
            for key, _, words, until, method, _ in SETTINGS:
                d.wait_line(f"{words} (its record does not decode): the robot takes no motion until {until} "
                            f"(set_{method})")
            powered()
            before = wait_joints(result("get_kin_data")["actual_joint_pose"])
            target = [before[0] + 0.3] + before[1:]
            move = {"args": {"pose": joint_pose(target), "param": {"velocity": 1, "acc": 2}}}
            for k, (key, _, words, until, method, again) in enumerate(SETTINGS):
                held = (f"{words} (its record does not decode): the robot takes no motion until {until} "
                        f"(set_{method})")
                check(error_of("move_joint", move) == "error: " + held, f"{variant} {key}: move_joint")
                if k == 0:
                    out = lua_once("print('held', pcall(movej, {j1 = 0.5, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0}, "
                                   "2, 1))\n")
                    check(f'held\tfalse\tCustom("{held}")\t' in out, f"{variant} Lua: {out[-2000:]!r}")
                still(before, seconds=0.2, what=f"while the {variant} {key} record holds the motions")
                check(result("set_" + method, {"args": again(got[method])}) == {}, f"{variant}: set_{method}")
            result("move_joint", move)
            result("wait_move")
            wait_joints(target)
        finally:
            d.kill()
    d = start(root)
    try:
        d.wait_line("finish init velmar")
        check("not in force" not in d.output(), f"a hold after the settings were set:\n{d.output()[-3000:]}")
        check(result("get_kin_factor").get("speed_factor") == 10, f"the factor {result('get_kin_factor')}")
        check(abs(result("get_tcp")["position"]["z"] - 0.1) < 1e-9, f"the TCP {result('get_tcp')}")
        check(result("get_payload").get("mass") == 2, f"the payload {result('get_payload')}")
        powered()
        before = wait_joints(result("get_kin_data")["actual_joint_pose"])
        target = [before[0] - 0.3] + before[1:]
        result("move_joint", {"args": {"pose": joint_pose(target), "param": {"velocity": 1, "acc": 2}}})
        result("wait_move")
        wait_joints(target)
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-limits-disk-e2e-")


if __name__ == "__main__":
    sys.exit(main())
