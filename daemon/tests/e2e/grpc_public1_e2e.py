"""End-to-end cases of the public gRPC robot service on the simulated arm (orvikd -s under a temporary data
root): moves, point streams, toward motions, stops, settings, claw readings, pauses and the power-down, called
with grpcio on port 5181 and checked through the gRPC getters and JSON-RPC (`get_kin_data` on port 3020).
Usage: grpc_public1_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import importlib
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
import grpc_e2e  # noqa: E402
from e2e import Daemon, Failed, call, check, needs_root, store_path, wait_served  # noqa: E402

HTTP = 3020
SERVICE = "/robotc.RobotController/"


class Public:
    """Calls of robotc.RobotController by method name, with the generated message classes."""

    def __init__(self, root):
        import grpc
        services = grpc_e2e.generated(root)
        self.desc = {m.name: m for m in services["robotc.RobotController"].methods}
        self.ch = grpc.insecure_channel("127.0.0.1:5181")
        self.msgs = {}

    def cls(self, desc):
        from google.protobuf import message_factory
        return message_factory.GetMessageClass(desc) if hasattr(message_factory, "GetMessageClass") else \
            message_factory.MessageFactory().GetPrototype(desc)

    def req(self, method, **fields):
        return self.cls(self.desc[method].input_type)(**fields)

    def __call__(self, method, request=None, timeout=30, **fields):
        m = self.desc[method]
        rep = self.cls(m.output_type)
        req = request if request is not None else self.req(method, **fields)
        return self.ch.unary_unary(SERVICE + method, lambda r: r.SerializeToString(), rep.FromString)(req, timeout=timeout)

    def stream(self, method, items, timeout=60):
        m = self.desc[method]
        rep = self.cls(m.output_type)
        return self.ch.stream_unary(SERVICE + method, lambda r: r.SerializeToString(), rep.FromString)(iter(items),
                                                                                                         timeout=timeout)

    def status(self, method, code, details=None, **fields):
        import grpc
        try:
            self(method, **fields)
        except grpc.RpcError as e:
            grpc_e2e.expect_status(e, code, details)
            return e
        raise Failed(f"{method} answered")


def start(root):
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = Daemon(root, ["-s"], realtime=False)
    wait_served(d, HTTP)
    grpc_e2e.wait_ports(d)
    return d


def result(method, params=None):
    r = call(HTTP, method, params)
    check("result" in r, f"{method} {params}: {r}")
    return r["result"]


def powered():
    result("start_sys")
    end = time.monotonic() + e2e.NEVER
    while result("get_robot_state").get("state") != "IDLE":
        check(time.monotonic() < end, "the arm did not become idle")
        time.sleep(0.1)


def kin():
    return result("get_kin_data")


def joints():
    return list(kin()["actual_joint_pose"])


def near(a, b, tol=1e-3):
    return len(a) == len(b) and all(abs(x - y) <= tol for x, y in zip(a, b))


def wait_joints(target, timeout=e2e.NEVER, tol=1e-3):
    end = time.monotonic() + timeout
    while True:
        now = joints()
        if near(now, target, tol):
            return now
        check(time.monotonic() < end, f"joints {now} did not reach {target}")
        time.sleep(0.05)


def position(pose):
    p = pose.get("position", {})
    return [p.get("x", 0.0), p.get("y", 0.0), p.get("z", 0.0)]


def case_grpc_public_motion(root):
    """A joint move and a linear move that arrive, a PT stream, a toward stream, a stop during a move and the
    power-down, all over the public gRPC service."""
    d = start(root)
    try:
        rc = Public(root)
        powered()

        # A joint move to a bent arm, away from the singular stretched pose: answered once queued; Sync answers
        # once it has arrived.
        n = len(joints())
        target = ([0.2, 0.3, 1.2, 0.4, 1.2, 0.2] + [0.0] * 8)[:n]
        r = rc("MoveJ", joint_pose_to=target, pose_is_joint_angle=True, velocity=1.0, acceleration=2.0)
        check(r.ByteSize() == 0, f"MoveJ answered {r}")
        rc("Sync")
        check(near(joints(), target), f"MoveJ: joints {joints()}, expected {target}")

        # A linear move of the TCP 3 cm down, in the base frame; the orientation list comes from the pose itself.
        tcp = kin()["actual_tcp_pose"]
        euler = tcp["rotation"]["euler_zyx"]
        up = position(tcp)
        up[2] -= 0.03
        pose_to = up + [euler.get("z", 0.0), euler.get("y", 0.0), euler.get("x", 0.0)]
        rc("MoveL", pose_to=pose_to, velocity=0.1, acceleration=0.5)
        rc("SyncFor", type=7)
        d.wait_line("INFO grpc::rcs - sync for 7")
        got = position(kin()["actual_tcp_pose"])
        check(near(got, up), f"MoveL: TCP at {got}, expected {up}; {result('get_robot_state')}")

        # A PT stream: joint 1 in ten steps of 0.02 rad, 50 ms apart.
        base_q = joints()
        pts = []
        for i in range(1, 11):
            q = list(base_q)
            q[0] += 0.02 * i
            pts.append(rc.req("MovePTStream", duration=0.05, q=q))
        r = rc.stream("MovePTStream", pts)
        check(r.ByteSize() == 0, f"MovePTStream answered {r}")
        rc("Sync")
        last = list(pts[-1].q)
        wait_joints(last)

        # A stream whose third item does not decode: its status, after the two points before it were queued.
        import grpc
        q2 = list(last)
        q2[0] -= 0.05
        good = [rc.req("MovePTStream", duration=0.1, q=last), rc.req("MovePTStream", duration=0.2, q=q2)]
        raw = rc.ch.stream_unary(SERVICE + "MovePTStream", lambda b: b, lambda b: b)
        try:
            raw(iter([p.SerializeToString() for p in good] + [b"\x12\x01"]), timeout=30)
            raise Failed("a stream with a bad item answered")
        except grpc.RpcError as e:
            grpc_e2e.expect_status(e, 13)
            check(e.details().startswith("failed to decode Protobuf message: PvatRequest."), e.details())
        rc("Sync")
        wait_joints(q2)
        last = q2

        # A PVAT point with fewer velocities than joints is refused and queues nothing.
        rc.status("MovePVAT", 3, "v", duration=0.1, q=last, v=[0.0], acc=[0.0] * len(last))

        # A toward stream: targets sent one after another, the arm follows to the last one.
        toward_q = joints()
        final = list(toward_q)
        for i in range(1, 6):
            final = list(toward_q)
            final[1] -= 0.03 * i
            rc("TowardJ", joint_pose_to=final, pose_is_joint_angle=True, velocity=1.0, acceleration=2.0)
            time.sleep(0.05)
        wait_joints(final)

        # A stop during a long, slow joint move: the arm stops short of the target.
        before = joints()
        far = list(before)
        far[0] += 1.5
        rc("MoveJ", joint_pose_to=far, pose_is_joint_angle=True, velocity=0.2, acceleration=0.5)
        check(e2e.eventually(lambda: not near(joints(), before, 1e-4)), f"the arm did not start moving: {joints()}")
        r = rc("StopMove")
        check(r.ByteSize() == 0, f"StopMove answered {r}")
        # Still: two readings 0.3 s apart agree (a move that went on would end at its target, 7 s away).
        seen = []

        def still():
            seen[:] = [joints()]
            time.sleep(0.3)
            seen.append(joints())
            return near(seen[0], seen[1], 1e-5)

        check(e2e.eventually(still), f"the arm still moves after StopMove: {seen}")
        b = seen[1]
        check(abs(b[0] - far[0]) > 0.2, f"the stopped move reached its target: {b}")
        rc("Sync", timeout=20)

        # Power-down: answered after the 3 s settling time, the arm off afterwards.
        t0 = time.monotonic()
        r = rc("PowerDown", timeout=30)
        took = time.monotonic() - t0
        check(r.ByteSize() == 0 and took >= 2.9, f"PowerDown answered {r} after {took:.2f} s")
        d.wait_line("INFO velmar::cmd::system - powerdown(())")
        state = result("get_robot_state").get("state")
        check(state in ("ROBOT_OFF", "ESTOP"), f"after PowerDown the arm is {state}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_grpc_public_settings(root):
    """Speed factor, gravity, payload and TCP round trips with their stored records; claw and force readings;
    sleeps; teach mode; the retired methods' statuses."""
    d = start(root)
    try:
        rc = Public(root)
        powered()

        # The velocity factor: truncated, raised to 10, stored once applied; read back as a whole percent.
        rc("SetVelocityFactor", value=5.0)
        check(rc("GetVelocityFactor").value == 10.0, "factor 5 not raised to 10")
        e2e.wait_file(store_path(root, "/data/user/cfg", "kinematic/velocity_factor"), "10")
        rc("SetVelocityFactor", value=57.9)
        d.wait_line("INFO velmar::cmd::kinematic - set_velocity_factor(57)")
        check(rc("GetVelocityFactor").value == 56.0, "57 % read back other than 56")
        e2e.wait_file(store_path(root, "/data/user/cfg", "kinematic/velocity_factor"), "57")
        rc("SetVelocityFactor", value=100.0)

        # Gravity and payload.
        rc("SetGravity", x=0.0, y=0.0, z=-9.8)
        g = rc("GetGravity")
        check((g.x, g.y, g.z) == (0.0, 0.0, -9.8), f"gravity {g}")
        rc.status("SetPayload", 3, "cog", mass=1.0)
        rc("SetPayloadMass", mass=2.0)
        p = rc("GetPayload")
        check(p.mass == 2.0 and p.HasField("cog"), f"payload {p}")
        cog = rc.req("SetPayloadCog").cog.__class__(x=0.01, y=0.0, z=0.05)
        rc("SetPayloadCog", rc.req("SetPayloadCog", cog=cog))
        p = rc("GetPayloadCog")
        check(abs(p.cog.x - 0.01) < 1e-12 and abs(p.cog.z - 0.05) < 1e-12, f"payload cog {p}")
        check(rc("GetPayloadMass").mass == 2.0, "the mass changed with the centre of gravity")

        # The TCP: an offset and a yaw, read back; an empty one puts it on the flange.
        pr = rc.req("SetTcp")
        pr.position.z = 0.1
        pr.rotation.y = 0.5
        rc("SetTcp", pr)
        t = rc("GetTcp")
        check(abs(t.position.z - 0.1) < 1e-9 and abs(t.rotation.y - 0.5) < 1e-9, f"tcp {t}")
        rc("SetTcp")
        t = rc("GetTcp")
        check(t.HasField("position") and t.HasField("rotation") and abs(t.position.z) < 1e-12, f"tcp {t}")

        # Claw readings and the tool force; the retired claw weight.
        c = rc("GetClaw")
        check(c.weight == 0.0, f"claw {c}")
        rc("GetClawAmplitude")
        rc("GetClawHoldOn")
        f = rc("GetTcpForce")
        check(len(f.values) == 3, f"tcp force {f}")
        rc.status("GetClawWeight", 14, "DEPRECATED")

        # Sleeps: answered once the controller's sleep has passed; a negative time sleeps 0 ms.
        t0 = time.monotonic()
        rc("Sleep", time=1500)
        check(time.monotonic() - t0 >= 1.5, "Sleep 1500 answered early")
        t0 = time.monotonic()
        rc("Sleep", time=-1000)
        check(time.monotonic() - t0 < 1.0, "a negative Sleep waited")

        # Teach mode on and off.
        rc("TeachMode")
        d.wait_line("INFO velmar::cmd::motion - teach_mode(())")
        rc("EndTeachMode")

        # Retired methods: fixed statuses, nothing moves.
        before = joints()
        rc.status("MoveLJ", 12, "已废弃", pose_to=[0.3, 0, 0.3, 0, 0, 0])
        rc.status("MoveLRPY", 12, "已废弃")
        rc.status("ServoJ", 12, "未实现")
        rc.status("ServoC", 12, "未实现")
        rc.status("SetPos", 14, "DEPRECATED")
        check(near(joints(), before, 1e-6), "a retired method moved the arm")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_grpc_joint_count(root):
    """Joint lists of another length than the arm's six joints are refused by the gRPC and JSON-RPC front ends
    alike (the robot handle's one rule), with the count named, and the arm does not move."""
    d = start(root)
    try:
        import grpc
        rc = Public(root)
        powered()
        start_q = [0.5, 0.0, 1.57, 0.0, 1.57, 0.0]
        rc("MoveJ", joint_pose_to=start_q, pose_is_joint_angle=True, velocity=1.0, acceleration=2.0)
        rc("Sync")
        wait_joints(start_q)
        before = joints()

        short = [0.6, 0.0, 1.57, 0.0, 1.57]
        target5 = 'Custom("the target has 5 joint values, the robot has 6 joints")'
        rc.status("MoveJ", 10, target5, joint_pose_to=short, pose_is_joint_angle=True, velocity=1.0, acceleration=2.0)
        rc.status("MoveJ", 10, 'Custom("the target has 1 joint value, the robot has 6 joints")',
                  joint_pose_to=[0.5], pose_is_joint_angle=True, velocity=1.0, acceleration=2.0)
        rc.status("TowardJ", 10, target5, joint_pose_to=short, pose_is_joint_angle=True, velocity=1.0,
                  acceleration=2.0)
        rc.status("MovePT", 10, 'Custom("the point has 5 joint values, the robot has 6 joints")', duration=0.1,
                  q=short)
        try:
            rc.stream("MovePTStream", [rc.req("MovePTStream", duration=0.1, q=short)])
            raise Failed("a stream of short points answered")
        except grpc.RpcError as e:
            grpc_e2e.expect_status(e, 10, 'Custom("the point has 5 joint values, the robot has 6 joints")')

        # The JSON-RPC server of the same side: the same rule, in its own error form.
        r = call(HTTP, "move_joint", {"args": {"pose": {"kind": "JOINT", "joint": {"joint": short}},
                                               "param": {"velocity": 1, "acc": 2}}})
        check(r.get("error", {}).get("message") == "error: the target has 5 joint values, the robot has 6 joints",
              f"move_joint: {r}")
        r = call(HTTP, "move_pvat", {"args": {"joints": [{"pose": v} for v in short], "duration": 0.1}})
        check(r.get("error", {}).get("message") == "error: the point has 5 joint values, the robot has 6 joints",
              f"move_pvat: {r}")

        time.sleep(0.5)
        after = joints()
        check(near(after, before, 1e-6), f"the arm moved: {before} -> {after}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-grpc-public1-e2e-")


if __name__ == "__main__":
    sys.exit(main())
