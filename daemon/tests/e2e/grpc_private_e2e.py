"""End-to-end cases of the private, factory-test and OS gRPC services: orvikd in simulation-only mode under a
temporary data root, its listeners 5182 (private), 5184 (test) and 5183 (OS) talked to with grpcio; the arm is
driven over JSON-RPC (3020) where a case needs it moving.
Usage: grpc_private_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import importlib
import json
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, Failed, call, check, needs_root, wait_served  # noqa: E402
from grpc_e2e import generated, wait_ports, within  # noqa: E402
from lua_e2e import SINGLE, Client  # noqa: E402

PRIVATE, TEST, OS = 5182, 5184, 5183
CYCLE = 0.01  # seconds: the simulated arm's control cycle


def stub(ch, path, req_cls, rep_cls, streaming=False):
    make = ch.unary_stream if streaming else ch.unary_unary
    return make(path, req_cls.SerializeToString, rep_cls.FromString)


def ok(r, what):
    check("error" not in r, f"{what}: {r}")
    return r.get("result")


def power_on(port=3020):
    ok(call(port, "start_sys"), "start_sys")


def move_joint(joints, velocity, acc=1.0, port=3020):
    req = {"pose": {"kind": "JOINT", "joint": {"joint": joints}}, "param": {"velocity": velocity, "acc": acc}}
    return ok(call(port, "move_joint", [req]), "move_joint")


def case_ring_data(root):
    """getRingData on the simulated arm: one item per 10 ms publication, while a slow joint move cruises, so that
    every publication differs from the one before it by the same step; no publication is sent twice, and few are
    missed. The cycles are counted by the daemon's own clock in the items (the commanded position of the
    cruising joint), not by the wall clock, which a loaded machine stretches."""
    needs_root()
    import grpc
    generated(root)
    ring = importlib.import_module("osserver.ring_pb2")
    d = Daemon(root, ["-s"], realtime=True)
    try:
        wait_ports(d)
        wait_served(d, 3020)
        power_on()
        # Joint 1 over 2.5 rad at 0.1 rad/s: 25 s of cruise, 400 cycles of which are looked at.
        move_joint([2.5, 0, 0, 0, 0, 0], 0.1, 0.5)
        with grpc.insecure_channel(f"127.0.0.1:{OS}") as ch:
            get = stub(ch, "/osserver.OsServer/getRingData", ring.Req, ring.RingData, streaming=True)
            stream = get(ring.Req(req=7), timeout=3 * e2e.NEVER)
            # The cruise: the commanded speed of joint 1 stays what it was (it changes every cycle, by 2.5e-4 rad/s
            # or more, while the move speeds up or slows down). Its items are taken until they span 400 cycles or
            # the speed changes.
            items = []
            prev = None
            deadline = time.monotonic() + 2 * e2e.NEVER

            def same_speed(a, b):
                return abs(a.joints[0].target_speed - b.joints[0].target_speed) < 1e-9

            for item in stream:
                check(time.monotonic() < deadline, f"{len(items)} items of the cruise after {2 * e2e.NEVER} s")
                v = item.joints[0].target_speed
                if items and not same_speed(item, items[0]):
                    break
                if not items and prev is not None and v > 0 and same_speed(item, prev):
                    items.append(prev)
                if items:
                    items.append(item)
                    if item.joints[0].target_pose - items[0].joints[0].target_pose >= 400 * v * CYCLE:
                        break
                prev = item
            stream.cancel()
        n = len(items)
        check(n >= 2, f"{n} items of the cruise")
        first = items[0]
        check(first.joint_count == 6 and len(first.joints) == 6, f"joints: {first.joint_count} {len(first.joints)}")
        check(len(first.aux.joint_voltage) == 6, f"voltages: {list(first.aux.joint_voltage)}")
        check(first.HasField("target_tcp_pose") and first.HasField("actual_tcp_pose"), "poses missing")
        # The commanded position of joint 1 advances by the same step every control cycle while the move
        # cruises: a duplicate shows as a zero step, a missed publication as a step of two cycles or more.
        pos = [it.joints[0].target_pose for it in items]
        steps = [b - a for a, b in zip(pos, pos[1:])]
        for i, s in enumerate(steps):
            check(s > 0, f"item {i + 1} repeats item {i}: {pos[i]} {pos[i + 1]}")
        step = items[0].joints[0].target_speed * CYCLE  # the cruise's step per control cycle
        cycles = [round(s / step) for s in steps]
        for i, (s, c) in enumerate(zip(steps, cycles)):
            check(abs(s - c * step) < 0.01 * step, f"item {i + 1}: a step of {s / step:.3f} cycles")
        ran = sum(cycles)
        missed = [i + 1 for i, c in enumerate(cycles) if c > 1]
        print(f"{n} items over {ran} cycles of cruise (cycle step {step}); publications missed before items {missed}")
        check(ran >= 400, f"the cruise ended after {ran} cycles")
        # The status cell keeps only the latest snapshot: when the machine holds up the controller's status
        # thread or this stream for more than a cycle, a publication is skipped (the design of the cell). On a
        # machine that keeps up there are none (a few per cent were seen at three cases per core); a stream that
        # loses publications as a rule (every other one, say) has a step of one cycle rarely or never.
        check(2 * (len(steps) - len(missed)) > len(steps),
              f"{len(missed)} of {len(steps)} steps miss publications: {missed}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def robot_mode(port=3020):
    r = ok(call(port, "get_robot_state"), "get_robot_state")
    return r.get("state") if isinstance(r, dict) else r


def case_switch_simulate(root):
    """SwitchSimulate writes the switch with the arm's joint positions and stops the arm; a restart without -s
    then runs in simulation-only mode with the simulated arm at those positions; switching back writes false."""
    needs_root()
    import grpc
    generated(root)
    common = importlib.import_module("robotc.common_pb2")
    ring = importlib.import_module("osserver.ring_pb2")
    path = os.path.join(root, "data", "override", "rc", "simu.json")
    target = [0.5, -0.25, 0.75, 0.0, 0.125, 0.0]
    d = Daemon(root, ["-s"], realtime=True)
    try:
        wait_ports(d)
        wait_served(d, 3020)
        power_on()
        mid = move_joint(target, 1.0, 2.0)
        ok(call(3020, "wait_move", [mid if isinstance(mid, dict) else {"id": mid}]), "wait_move")
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            switch = stub(ch, "/robotc.RobotPrivateController/SwitchSimulate", common.TrueOrFalse, common.Response)
            switch(common.TrueOrFalse(val=True), timeout=30)
        text = open(path).read()
        print(f"switch file: {text}")
        check(text.startswith('{"simu":true,"pose":[') and text.endswith("]}") and " " not in text, text)
        pose = json.loads(text)["pose"]
        check(len(pose) == 6 and all(abs(a - b) < 1e-6 for a, b in zip(pose, target)), f"pose {pose}")
        d.wait_line("off(())")
    finally:
        d.kill()

    # No -s: the switch alone asks for simulation-only mode, and the simulated arm starts at the pose.
    d = Daemon(root, [], realtime=True)
    try:
        wait_ports(d)
        d.wait_line("set simu joint_pose: ")
        check("real velmar" not in d.output(), "a real robot was built")
        with grpc.insecure_channel(f"127.0.0.1:{OS}") as ch:
            get = stub(ch, "/osserver.OsServer/getRingData", ring.Req, ring.RingData, streaming=True)
            stream = get(ring.Req(), timeout=10)
            item = next(iter(stream))
            stream.cancel()
        got = [j.actual_pose for j in item.joints]
        check(all(abs(a - b) < 1e-6 for a, b in zip(got, target)), f"simulated arm at {got}, expected {target}")
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            switch = stub(ch, "/robotc.RobotPrivateController/SwitchSimulate", common.TrueOrFalse, common.Response)
            switch(common.TrueOrFalse(val=False), timeout=30)
        text = open(path).read()
        check(text == '{"simu":false,"pose":[]}', text)
    finally:
        d.kill()


def case_firmware_upgrade(root):
    """RobotOTA on the simulated board: the progress stream goes through preparing, sending, writing and the
    board's reboot to the finished step, ends, and the arm is powered on again; digests are checked."""
    needs_root()
    import grpc
    import hashlib
    generated(root)
    update = importlib.import_module("robotc.update_pb2")
    image_dir = os.path.join(root, "data", "user", "file")
    os.makedirs(image_dir, exist_ok=True)
    image = os.path.join(image_dir, "flange.bin")
    data = bytes(range(256)) * 40  # 10240 bytes: 107 pieces of 96
    with open(image, "wb") as f:
        f.write(data)
    md5 = hashlib.md5(data).hexdigest()
    # The daemon powers the arm on once its start-up is complete (robot.auto_arm_power, on by default): without
    # this, the arm is off only until then, and a loaded machine may send the first request after that.
    ini = os.path.join(root, "no_auto_power.yml")
    with open(ini, "w") as f:
        f.write("version: 2\nrobot:\n  auto_arm_power: false\n")
    d = Daemon(root, ["-s", "-i", ini], realtime=True)
    try:
        wait_ports(d)
        wait_served(d, 3020)
        d.wait_line("finish init velmar", 60)
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            ota = stub(ch, "/robotc.RobotPrivateController/RobotOTA", update.OtaData, update.OtaResult, streaming=True)

            def request(digest):
                return update.OtaData(cmd=update.OtaCmd(bootloader_id=8 + 256, target_partition=1),
                                      file=update.OtaFile(file=image, md5=digest))

            # The arm off: not a state an upgrade starts from.
            check(robot_mode() in (3, "ROBOT_OFF"), f"the arm is not off after the start: {robot_mode()}")
            try:
                list(ota(request(md5), timeout=10))
                raise Failed("an upgrade started with the arm off")
            except grpc.RpcError as e:
                check(e.code().value[0] == 10 and e.details() == "state error", f"{e.code()} {e.details()}")
            power_on()
            ok(call(3020, "stop_sys"), "stop_sys")
            # A malformed digest is refused; a well-formed one that differs fails the read.
            for digest, code, text in (("abc", 3, "md5"), ("0" * 32, 10, "Io(Kind(InvalidData))")):
                try:
                    list(ota(request(digest), timeout=10))
                    raise Failed(f"digest {digest!r} accepted")
                except grpc.RpcError as e:
                    check(e.code().value[0] == code and e.details() == text, f"{digest}: {e.code()} {e.details()}")
            ons = d.output().count("on(())")
            items = list(ota(request(md5), timeout=60))
        steps = [it.step for it in items]
        print(f"{len(items)} progress items; steps {sorted(set(steps))}")
        check(items and items[-1].step == 3, f"last step {steps[-1:]}")
        for want in (0, 1, 2, 10):
            check(want in steps, f"step {want} never reported: {steps}")
        check(all(it.state == 8 and it.code == 1 for it in items), "board or partition")
        check(steps == sorted(steps, key=lambda s: [0, 1, 2, 10, 3].index(s) if s in (0, 1, 2, 10, 3) else -1),
              f"steps out of order: {steps}")
        sending = [it.progress for it in items if it.step == 1]
        check(sending == sorted(sending), f"sending progress goes back: {sending}")
        check(len(set((it.step, it.progress) for it in items)) == len(items), "an item repeated")
        end = time.monotonic() + e2e.NEVER
        while d.output().count("on(())") <= ons and time.monotonic() < end:
            time.sleep(0.2)
        check(d.output().count("on(())") > ons, "the arm was not powered on at the end of the stream")
        # The board's reboot switched the arm off; the end of the stream switched it on again (joints still off).
        powered = (4, 12, "ROBOT_ON", "STOP")
        end = time.monotonic() + e2e.NEVER
        while robot_mode() not in powered and time.monotonic() < end:
            time.sleep(0.2)
        check(robot_mode() in powered, f"arm not powered on again: {robot_mode()}")

        # A client that leaves mid-transfer: the transfer goes on to its end and the arm is powered on again.
        ons = d.output().count("on(())")
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            ota = stub(ch, "/robotc.RobotPrivateController/RobotOTA", update.OtaData, update.OtaResult, streaming=True)
            stream = ota(request(md5), timeout=60)
            first = [next(stream) for _ in range(3)]
            stream.cancel()
        check(all(it.step in (0, 1) for it in first), f"first items {first}")
        # The whole transfer, a few seconds alone, can take several times as long on a loaded machine.
        end = time.monotonic() + 90
        while d.output().count("on(())") <= ons and time.monotonic() < end:
            time.sleep(0.2)
        check(d.output().count("on(())") > ons, "the arm was not powered on after the unattended transfer")
        end = time.monotonic() + e2e.NEVER
        while robot_mode() not in powered and time.monotonic() < end:
            time.sleep(0.2)
        check(robot_mode() in powered, f"arm not powered on after the unattended transfer: {robot_mode()}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_private_calls(root):
    """Unary calls of the private and test services on the simulated side: identity, DH parameters, a stored
    setting, the dial, the fixed statuses of retired methods and the default replies of the stubs."""
    needs_root()
    import grpc
    from google.protobuf import empty_pb2
    generated(root)
    m = {n: importlib.import_module(f"robotc.{n}_pb2") for n in ("common", "config", "update", "arm", "io", "test")}
    d = Daemon(root, ["-s"], realtime=False)
    try:
        wait_ports(d)
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            def unary(name, req, rep):
                return stub(ch, f"/robotc.RobotPrivateController/{name}", type(req), rep)(req, timeout=e2e.NEVER)

            info = unary("GetRobotInfo", empty_pb2.Empty(), m["update"].RobotInfo)
            check(info.simulated and info.app_tag == "main" and info.type_tag == "release", str(info))
            check(info.rc_version == e2e.VERSION and info.robot.model.startswith("QV7"), str(info))
            dh = unary("GetDHParams", m["arm"].DhRequest(get_theoretical=True), m["arm"].DhParams)
            check(len(dh.params) == 6, f"{len(dh.params)} DH entries")
            unary("SetInstallDirection", m["config"].InstallDirection(direction=0), m["common"].Response)
            e2e.wait_file(e2e.store_path(root, "/data/user/cfg", "dynamic/gravity"),
                          '{\n  "x": 0.0,\n  "y": 0.0,\n  "z": -9.8\n}')
            unary("SetInstallDirection", m["config"].InstallDirection(direction=-1), m["common"].Response)
            back = unary("ReadJointBacklash", m["arm"].JointBacklash(joint=3), m["arm"].JointBacklash)
            check(back.ByteSize() == 0, str(back))
            items = list(stub(ch, "/robotc.RobotPrivateController/RecordPVAT", m["update"].RecordPvatRequest,
                              m["update"].RecordPvatResponse, streaming=True)(m["update"].RecordPvatRequest(),
                                                                              timeout=e2e.NEVER))
            check(items == [], f"RecordPVAT items {items}")
            # A notification stream whose client goes away ends at once, not at the robot's next event.
            notes = stub(ch, "/robotc.RobotPrivateController/RegisterNotification", empty_pb2.Empty,
                         m["update"].Notification, streaming=True)(empty_pb2.Empty(), timeout=2 * e2e.NEVER)
            time.sleep(0.5)
            check("pcs notice exit" not in d.output(), "the stream ended by itself")
            notes.cancel()
            d.wait_line("pcs notice exit", timeout=e2e.NEVER)
            # Script events: a prompt raised by a program on the Lua port arrives on the stream.
            events = stub(ch, "/robotc.RobotPrivateController/RegisterLuaEvent", empty_pb2.Empty,
                          m["update"].LuaEvent, streaming=True)(empty_pb2.Empty(), timeout=2 * e2e.NEVER)
            # The stream has started before any event: a client waiting for its headers gets them, and the events
            # from then on.
            check(within(events.initial_metadata, e2e.NEVER), "RegisterLuaEvent: no response headers before an event")
            lua = Client(SINGLE)
            lua.send('program_begin(1)\nalert("hello events")\nprint("alerted")\nprogram_end')
            lua.wait("alerted", e2e.NEVER)
            seen = []
            for item in events:
                seen.append(item)
                if item.kind == 4 or len(seen) >= 20:
                    break
            # The program's task carries an event id: its start (BEGIN, code 5) comes first, then the prompt.
            check(seen[0].kind == 1 and seen[0].code == 5 and seen[0].index != 0, str(seen[0]))
            check(seen[-1].kind == 4 and seen[-1].text == "hello events", str(seen))
            events.cancel()
            d.wait_line("lua event exit.", timeout=e2e.NEVER)
            for name, req, code, text in (("EnableDDS", m["common"].TrueOrFalse(val=True), 14, "DEPRECATED"),
                                          ("Reset", empty_pb2.Empty(), 12, "未实现")):
                try:
                    unary(name, req, m["common"].Response)
                    raise Failed(f"{name} answered")
                except grpc.RpcError as e:
                    check(e.code().value[0] == code and e.details() == text, f"{name}: {e.code()} {e.details()}")
        with grpc.insecure_channel(f"127.0.0.1:{TEST}") as ch:
            dial = stub(ch, "/robotc.RobotTest/GetDialIndicator", m["io"].DeviceIds, m["io"].DeviceValues)
            values = dial(m["io"].DeviceIds(id=[0, 3, 4, 7]), timeout=e2e.NEVER)
            check(len(values.values) == 4 and list(values.values)[2:] == [0.0, 0.0], str(values))
            for name, code, text in (("WriteSn", 12, "请使用2.x"), ("InitReducerTest", 14, "DEPRECATED")):
                try:
                    stub(ch, f"/robotc.RobotTest/{name}", m["common"].Empty, m["common"].Result)(m["common"].Empty(),
                                                                                          timeout=e2e.NEVER)
                    raise Failed(f"{name} answered")
                except grpc.RpcError as e:
                    check(e.code().value[0] == code and e.details() == text, f"{name}: {e.code()} {e.details()}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_servo_and_box_test(root):
    """SetServoParam and BoxTest on the simulated arm end as on the real one: the servo command completes with the
    new gains in force (and in force again after a restart, which re-applies the stored list), and the box test
    answers the simulated board's result instead of running into the controller's 60 s limit."""
    needs_root()
    import grpc  # noqa: F401
    from google.protobuf import empty_pb2
    generated(root)
    m = {n: importlib.import_module(f"robotc.{n}_pb2") for n in ("common", "arm")}
    gains = dict(position_kp=12.5, speed_kp=3.25, speed_it=0.5, torque_cmd_filter=1.5)

    def servo_stubs(ch):
        return (stub(ch, "/robotc.RobotPrivateController/SetServoParam", m["arm"].JointServoParam,
                     m["arm"].JointServoParams),
                stub(ch, "/robotc.RobotPrivateController/GetServoParams", empty_pb2.Empty, m["arm"].JointServoParams))

    def third(params):
        p = params.params[2]
        return dict(position_kp=p.position_kp, speed_kp=p.speed_kp, speed_it=p.speed_it,
                    torque_cmd_filter=p.torque_cmd_filter)

    d = Daemon(root, ["-s"], realtime=False)
    try:
        wait_ports(d)
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            set_servo, get_servo = servo_stubs(ch)
            before = get_servo(empty_pb2.Empty(), timeout=10)
            check(len(before.params) == 6, str(before))
            # Before, the command ran into its 3 s limit: status 10 with the time-out.
            old = set_servo(m["arm"].JointServoParam(index=2, **gains), timeout=20)
            check(list(old.params) == list(before.params), f"reply {old} is not the list in force before")
            after = get_servo(empty_pb2.Empty(), timeout=10)
            check(third(after) == gains, f"in force: {after}")
            check(list(after.params)[:2] == list(before.params)[:2], f"other joints changed: {after}")
            # A second change does not wait either.
            set_servo(m["arm"].JointServoParam(index=2, **gains), timeout=20)
        with grpc.insecure_channel(f"127.0.0.1:{TEST}") as ch:
            box = stub(ch, "/robotc.RobotTest/BoxTest", m["common"].Empty, m["common"].Result)
            # The simulated board answers 0 (the result before any test is all ones, -1 here).
            result = box(m["common"].Empty(), timeout=20)
            check(result.code == 2 and result.value == 0, f"BoxTest: {result}")
        check(d.proc.poll() is None, "the daemon ended")
        # A change is on disk once the stores' writer has passed, at the latest at a clean exit.
        d.proc.send_signal(signal.SIGINT)
        code = d.wait_exit(e2e.GRACE + e2e.NEVER)
        check(code == 2, f"status {code} after SIGINT")
    finally:
        d.kill()

    # The stored list is applied again at start-up.
    d = Daemon(root, ["-s"], realtime=False)
    try:
        wait_ports(d)
        with grpc.insecure_channel(f"127.0.0.1:{PRIVATE}") as ch:
            _, get_servo = servo_stubs(ch)
            end = time.monotonic() + e2e.NEVER
            while third(get_servo(empty_pb2.Empty(), timeout=10)) != gains:
                check(time.monotonic() < end, f"stored gains not in force after start: {get_servo(empty_pb2.Empty())}")
                time.sleep(0.2)
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-grpc-private-e2e-")


if __name__ == "__main__":
    sys.exit(main())
