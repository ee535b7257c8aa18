"""End-to-end cases of the public robot service's status, control, signal, item, LED and IO methods: orvikd in
simulation-only mode under a temporary data root, called with grpcio on port 5181 and compared with the JSON-RPC
server of the same side (HTTP, port 3020) at the same moments.
Usage: grpc_public2_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import json
import os
import queue
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import grpc_e2e  # noqa: E402
from e2e import Daemon, Failed, call, check, needs_root, wait_served  # noqa: E402

HTTP = 3020
PUBLIC = "/robotc.RobotController/"

class Client:
    """Unary and streaming calls of the public service with the generated message classes."""

    def __init__(self, root, port=5181):
        import grpc
        import importlib
        self.grpc = grpc
        grpc_e2e.generated(root)
        self.pb = {n: importlib.import_module(f"robotc.{n}_pb2") for n in ("common", "io", "status", "config", "extio", "motion")}
        self.empty = importlib.import_module("google.protobuf.empty_pb2").Empty
        self.ch = grpc.insecure_channel(f"127.0.0.1:{port}")

    def msg(self, name, **kw):
        for mod in self.pb.values():
            if hasattr(mod, name):
                return getattr(mod, name)(**kw)
        raise Failed(f"no message {name}")

    def unary(self, method, req, reply, timeout=30):
        rep = self.msg(reply) if isinstance(reply, str) else reply
        fn = self.ch.unary_unary(PUBLIC + method, request_serializer=lambda m: m.SerializeToString(),
                                 response_deserializer=type(rep).FromString)
        return fn(req if req is not None else self.empty(), timeout=timeout)

    def status(self, method, req, reply, code, details=None):
        try:
            self.unary(method, req, reply)
        except self.grpc.RpcError as e:
            grpc_e2e.expect_status(e, code, details)
            return
        raise Failed(f"{method} answered")

    def stream(self, method, reply, requests, timeout=30):
        rep = self.msg(reply)
        fn = self.ch.stream_stream(PUBLIC + method, request_serializer=lambda m: m.SerializeToString(),
                                   response_deserializer=type(rep).FromString)
        return fn(iter(requests), timeout=timeout)


class Feed:
    """A request iterator fed from the test: put() sends an item, close() half-closes the stream."""

    def __init__(self):
        self.q = queue.Queue()

    def put(self, m):
        self.q.put(m)

    def close(self):
        self.q.put(None)

    def __iter__(self):
        while True:
            m = self.q.get()
            if m is None:
                return
            yield m


def start(root):
    needs_root()
    d = Daemon(root, ["-s"], realtime=False)
    wait_served(d, HTTP)
    grpc_e2e.wait_ports(d)
    return d


def rpc(method, params=None):
    r = call(HTTP, method, params)
    check("result" in r, f"{method} {params}: {r}")
    return r["result"]


def powered(c):
    c.unary("StartSys", None, "CmdId")
    end = time.monotonic() + e2e.NEVER
    while c.unary("GetRobotMode", None, "RobotMode").mode != 5:
        check(time.monotonic() < end, "the arm did not become idle")
        time.sleep(0.1)


def joints_of(kin, key):
    return list(kin.get(key, []))


def between(a, x, b, tol=1e-12):
    return all(min(p, q) - tol <= v <= max(p, q) + tol for p, v, q in zip(a, x, b))


def case_grpc_status_streams(root):
    """The status getters against JSON-RPC's kinematic data and robot state at the same moments while the simulated
    arm moves and after it stopped; the brief-data and IO-data polling streams."""
    d = start(root)
    try:
        c = Client(root)
        powered(c)
        data = c.unary("GetRobotData", None, "RobotData")
        check(data.velocity_factor == 100.0 and len(data.actual_joint_pose.joints) == 6, f"{data}")
        check(not data.HasField("spare_vector_8") and not data.HasField("claw") and data.HasField("io"), f"{data}")
        check(len(data.actual_tcp_pose.vector) == 6, f"{data.actual_tcp_pose}")

        target = [0.4, -0.3, 0.5, 0.2, 0.3, -0.4]
        rpc("move_joint", {"args": {"pose": {"kind": "JOINT", "joint": {"joint": target}},
                                    "param": {"velocity": 0.5, "acc": 1.0}}})
        seen_moving = 0
        end = time.monotonic() + 30
        while True:
            check(time.monotonic() < end, "the move did not end")
            before = list(c.unary("GetActualJointPositions", None, "Joint").joints)
            kin = rpc("get_kin_data")
            after = list(c.unary("GetActualJointPositions", None, "Joint").joints)
            json_joints = joints_of(kin, "actual_joint_pose")
            check(between(before, json_joints, after), f"JSON-RPC {json_joints} not between {before} and {after}")
            mode = c.unary("GetRobotMode", None, "RobotMode").mode
            state = rpc("get_robot_state").get("state")
            if mode == 7:
                seen_moving += 1
            elif mode == 5 and state == "IDLE" and before == after:
                break
        check(seen_moving > 0, "never saw the arm moving")

        # At rest every getter equals the JSON-RPC value.
        kin = rpc("get_kin_data")
        pairs = [("GetActualJointPositions", "actual_joint_pose"), ("GetTargetJointPositions", "target_joint_pose"),
                 ("GetActualJointSpeeds", "actual_joint_speed"), ("GetTargetJointSpeeds", "target_joint_speed"),
                 ("GetJointTorques", "actual_joint_torque")]
        for method, key in pairs:
            got = list(c.unary(method, None, "Joint").joints)
            check(got == joints_of(kin, key), f"{method} {got} != {key} {joints_of(kin, key)}")
        for j, v in enumerate(target):
            check(abs(kin["actual_joint_pose"][j] - v) < 1e-6, f"the arm is not at its target: {kin}")
        tcp = list(c.unary("GetActualTcpPose", None, "Vector").vector)
        pos = kin["actual_tcp_pose"]["position"]
        check(len(tcp) == 6 and all(abs(tcp[i] - pos[k]) < 1e-12 for i, k in enumerate("xyz")), f"{tcp} {pos}")
        check(len(c.unary("GetActualTcpSpeed", None, "Vector").vector) == 0, "TCP speed answered")
        check(c.unary("GetControllerTemp", None, "Temperature").temperature == 0, "controller temperature")
        c.status("GetToolCurrent", None, "ToolCurrent", 12, "TODO")
        c.status("GetJointTemp", c.msg("IntRequest", index=6), "Temperature", 3, "index")
        c.unary("GetJointTemp", c.msg("IntRequest", index=5), "Temperature")

        # Brief data: one item per request, each from a later publication than the one before.
        feed = Feed()
        replies = c.stream("GetRobotBriefData", "RobotBriefData", feed)
        rpc("move_joint", {"args": {"pose": {"kind": "JOINT", "joint": {"joint": [0] * 6}},
                                    "param": {"velocity": 0.5, "acc": 1.0}}})
        check(e2e.eventually(lambda: rpc("get_robot_state").get("state") == "MOVING"), "the arm did not move")
        items = []
        for _ in range(3):
            feed.put(c.msg("RobotDataCmd"))
        for _ in range(3):
            items.append(next(replies))
        poses = [tuple(i.actual_joint_pose.joints) for i in items]
        check(len(set(poses)) == 3, f"brief items repeat a publication: {poses}")
        check(all(i.velocity_factor == 100.0 and len(i.actual_tcp_pose.vector) == 6 for i in items), f"{items}")
        feed.put(c.msg("RobotDataCmd"))
        feed.put(c.msg("RobotDataCmd"))
        feed.close()
        rest = list(replies)
        check(len(rest) == 2 and replies.code() == c.grpc.StatusCode.OK, f"{len(rest)} items, {replies.code()}")

        # IO data: at once, also without a new publication.
        rpc("stop_move")
        replies = c.stream("GetRobotIOData", "Io", iter([c.msg("RobotDataCmd")] * 5))
        ios = list(replies)
        check(len(ios) == 5 and replies.code() == c.grpc.StatusCode.OK, f"{len(ios)} IO items")
        check(len(ios[0].robot_di) > 0 and len(ios[0].spare_pairs) == 0, f"{ios[0]}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_grpc_signals(root):
    """Signals shared with JSON-RPC; a subscription stream delivers later writes of its slots, lowest first."""
    d = start(root)
    try:
        c = Client(root)
        r = c.unary("SetSignal", c.msg("SignalValue", index=257, value=5), "SignalResult")
        check((r.index, r.value, r.ok) == (257, 5, True), f"{r}")
        check(rpc("get_signal", {"args": {"key": 1}}).get("value") == 5, "JSON-RPC sees another slot 1")
        r = c.unary("AddSignal", c.msg("SignalValue", index=1, value=-3), "SignalResult")
        check(r.value == 2, f"{r}")
        check(c.unary("GetSignal", c.msg("SignalValue", index=9, value=4), "SignalResult").value == 0, "slot 9")

        got = queue.Queue()
        feed = Feed()
        replies = c.stream("RegisterSignals", "SignalValue", feed, timeout=60)

        def reader():
            try:
                for item in replies:
                    got.put((item.index, item.value))
            except c.grpc.RpcError:
                got.put(None)
        feed.put(c.msg("SignalList", indexes=[3, 3, 259]))
        feed.put(c.msg("SignalList", indexes=[9, 2]))
        time.sleep(0.3)
        c.unary("SetSignal", c.msg("SignalValue", index=3, value=1), "SignalResult")  # before the half-close
        feed.close()
        threading.Thread(target=reader, daemon=True).start()
        time.sleep(0.3)
        rpc("set_signal", {"args": {"key": 3, "value": 11}})
        c.unary("SetSignal", c.msg("SignalValue", index=3, value=12), "SignalResult")
        c.unary("SetSignal", c.msg("SignalValue", index=4, value=99), "SignalResult")
        first = [got.get(timeout=e2e.NEVER) for _ in range(3)]
        check(first == [(3, 1), (3, 11), (3, 12)], f"slot 3: {first}")
        # Slots 9 and 2 pending at once (written before the reader takes them): slot 2 first.
        c.unary("SetSignal", c.msg("SignalValue", index=9, value=7), "SignalResult")
        c.unary("SetSignal", c.msg("SignalValue", index=2, value=8), "SignalResult")
        later = sorted([got.get(timeout=e2e.NEVER) for _ in range(2)])
        check(later == [(2, 8), (9, 7)], f"slots 2 and 9: {later}")
        check(got.empty(), f"slot 4 arrived: {got.queue}")
        replies.cancel()
        # A stream whose slots are never written still starts once its requests have ended: its headers come.
        quiet = Feed()
        silent = c.stream("RegisterSignals", "SignalValue", quiet, timeout=60)
        quiet.put(c.msg("SignalList", indexes=[200]))
        quiet.close()
        check(grpc_e2e.within(silent.initial_metadata, e2e.NEVER), "RegisterSignals without values: no response headers")
        silent.cancel()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_grpc_control(root):
    """Tasks, chain parameters, kinematics, items, LED, IO and the external IO defaults on the simulated arm."""
    d = start(root)
    try:
        c = Client(root)
        empty = lambda r: r.ByteSize() == 0  # noqa: E731
        check(empty(c.unary("Pause", None, "CmdId")) and empty(c.unary("Resume", None, "CmdId")), "pause, resume")
        check(empty(c.unary("Stop", None, "CmdId")), "stop")
        powered(c)

        links = c.unary("GetKDL", None, "KdParam").links
        check(len(links) >= 6 and any(l.a or l.d for l in links), f"{len(links)} links: {links}")
        check(empty(c.unary("GetLogs", None, "Logs")) and empty(c.unary("GetCurrentCmd", None, "CmdId")), "fixed")
        check(empty(c.unary("GetCmdExecStatus", c.msg("CmdId", id=3), "CmdStatus")), "exec status")

        joints = [0.1, -0.4, 0.6, 0.2, 0.5, 0.3]
        fk = list(c.unary("KinematicsForward", c.msg("Joint", joints=joints), "Vector").vector)
        check(len(fk) == 6, f"forward: {fk}")
        # A joint list of another length than the arm's is refused (no pose), never padded with zeros.
        check(len(c.unary("KinematicsForward", c.msg("Joint", joints=[]), "Vector").vector) == 0, "forward of []")
        check(len(c.unary("KinematicsForward", c.msg("Joint", joints=joints[:3]), "Vector").vector) == 0,
              "forward of three joints")
        d.wait_line('KinematicsForward answers no pose: Custom("the pose has 3 joint values, the robot has 6 joints")',
                    5)
        far = c.unary("KinematicsInverse", c.msg("Vector", vector=[50, 0, 0, 0, 0, 0]), "Joint")
        check(len(far.joints) == 0, f"a pose out of reach: {far}")
        three = c.unary("CalcTcpTranslation", c.msg("CalcTcpParam", poses=[c.msg("Vector", vector=fk)] * 3), "Vector")
        check(len(three.vector) == 0, "three poses calibrated")

        # Stored items: shared with JSON-RPC; a key too long for the store refused.
        check(empty(c.unary("SetStorageItem", c.msg("StorageItem", key="speed", value='0.5 "x"\n'), "CmdId")), "set")
        check(rpc("get_item", {"args": {"key": "speed"}}).get("value") == '0.5 "x"\n', "JSON-RPC item")
        item = c.unary("GetStorageItem", c.msg("StorageItemIndex", key="speed"), "StorageItem")
        check((item.key, item.value) == ("speed", '0.5 "x"\n'), f"{item}")
        check(c.unary("GetStorageItem", c.msg("StorageItemIndex", key="none"), "StorageItem").value == "", "absent")
        c.unary("SetStorageItem", c.msg("StorageItem", key="spa", value="1"), "CmdId")
        c.unary("SetStorageItem", c.msg("StorageItem", key="xsp", value="2"), "CmdId")
        keys = sorted(i.key for i in c.unary("GetStorageItems", c.msg("GetStorageItemsRequest", prefix="sp"),
                                               "StorageItems").items)
        check(keys == ["spa", "speed"], f"{keys}")
        c.status("SetStorageItem", c.msg("StorageItem", key="k" * 251, value="v"), "CmdId", 3, "key")
        d.wait_line('set_item(("speed", "0.5 \\"x\\"\\n"))')

        # LED ring, voice, fan; lamp status; Lua state.
        c.unary("SetVoice", c.msg("VoiceStatus", voice=16, volume=7), "CmdId")
        d.wait_line("set_voice((Off, Mute))")
        c.unary("SetFan", c.msg("FanStatus", fan=2), "CmdId")
        d.wait_line("set_fan(OpenFan)")
        c.unary("SetLED", c.msg("LedStatus", mode=3, speed=1, color=[0, 2]), "CmdId")
        d.wait_line("set_led(LedData { mode: Breath, speed: Fast, colors: [Red, Blue] })")
        lamp = c.unary("GetLampStatus", None, "LampStatus")
        check(lamp.led.mode == 3 and list(lamp.led.color)[:2] == [0, 2] and lamp.fan.fan == 2, f"{lamp}")
        check(lamp.HasField("voice") and lamp.voice.ByteSize() == 0, f"{lamp}")
        lua = c.unary("GetLuaState", None, "LuaStatus")
        check(lua.state == 0 and len(lua.joint_pose.joints) == 6 and lua.HasField("pose"), f"{lua}")

        # IO of the control box: outputs, a pin's direction persisted, analog values in hundredths.
        check(empty(c.unary("SetDIO", c.msg("Dio", pin=2, value=5), "CmdId")), "SetDIO")
        io = c.stream("GetRobotIOData", "Io", iter([c.msg("RobotDataCmd")]))
        check(list(io)[0].robot_do[2].value == 1, "output 2 not set")
        check(empty(c.unary("SetTcpDIO", c.msg("Dio", pin=1000, value=1), "CmdId")), "a pin beyond the flange")
        c.unary("SetAIO", c.msg("Aio", pin=0, value=3.999), "CmdId")
        check(c.unary("GetAOutMode", c.msg("IoPin", pin=0), "Aio").value == 3.99, "analog output 0")
        c.unary("SetAIO", c.msg("Aio", pin=0, value=float("nan")), "CmdId")
        check(c.unary("GetAOutMode", c.msg("IoPin", pin=0), "Aio").value == 0, "NaN output")
        none = c.unary("GetDIO", c.msg("IoPin", pin=-1), "Dio")
        check((none.pin, none.value, none.mode) == (-1, 0, 0), f"{none}")
        a = c.unary("GetAIO", c.msg("IoPin", pin=1), "Aio")
        check(a == c.unary("GetAInMode", c.msg("IoPin", pin=1), "Aio"), "GetAIO and GetAInMode differ")
        c.unary("SetDioMode", c.msg("Dio", pin=3, mode=1), "CmdId")
        check(c.unary("GetDioMode", c.msg("IoPin", pin=3), "Dio").mode == 1, "pin 3 not an output")
        path = e2e.store_path(root, "/data/user/cfg", "io/mode_0")
        end = time.monotonic() + e2e.NEVER
        while True:
            try:
                with open(path) as f:
                    modes = json.load(f)
                if len(modes) > 3 and modes[3] == "OUTPUT":
                    check(all(m == "INPUT" for i, m in enumerate(modes) if i != 3), f"io/mode_0: {modes}")
                    break
            except (FileNotFoundError, ValueError):
                pass
            check(time.monotonic() < end, f"{path} does not make pin 3 an output")
            time.sleep(0.1)

        # External IO: defaults, the robot untouched.
        ext = c.unary("GetExternalDO", c.msg("ExternalPin", id=1, pin=0), "ExternalDigital")
        check(ext.ByteSize() == 0, f"{ext}")
        check(len(c.unary("GetExternalAIs", c.msg("ExternalPins", id=1, length=8), "ExternalAnalogs").values) == 0,
              "external analogs")
        check(empty(c.unary("SetExternalDOs", c.msg("ExternalDigitals", id=1, values=[1, 1]), "Response")), "set")

        check(empty(c.unary("StartFineTuning", c.msg("FineTuning", mode=2, target=0, direction=1), "CmdId")), "jog")
        check(empty(c.unary("StopFineTuning", None, "CmdId")), "jog stopped")
        c.status("StartFineTuning", c.msg("FineTuning", mode=2, target=6, direction=1), "CmdId", 3, "target")
        check(empty(c.unary("StopSys", None, "CmdId")), "StopSys")
        check(empty(c.unary("EStop", None, "CmdId")), "EStop")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-grpc2-e2e-")


if __name__ == "__main__":
    sys.exit(main())
