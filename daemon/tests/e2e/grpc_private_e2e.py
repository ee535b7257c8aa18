"""End-to-end cases of the private, factory-test and OS gRPC services: orvikd in simulation-only mode under a
temporary data root, its listeners 5182 (private), 5184 (test) and 5183 (OS) talked to with grpcio; the arm is
driven over JSON-RPC (3020) where a case needs it moving.
Usage: grpc_private_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import importlib
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, Failed, call, check, needs_root, wait_served  # noqa: E402
from grpc_e2e import generated, wait_ports  # noqa: E402

PRIVATE, TEST, OS = 5182, 5184, 5183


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
    """getRingData on the simulated arm: one item per 10 ms publication for 5 s, while a slow joint move runs, so
    that every publication differs from the one before it; no publication is missed or sent twice."""
    needs_root()
    import grpc
    generated(root)
    ring = importlib.import_module("osserver.ring_pb2")
    d = Daemon(root, ["-s"], realtime=True)
    try:
        wait_ports(d)
        wait_served(d, 3020)
        power_on()
        # Joint 1 over 2.5 rad at 0.25 rad/s: about ten seconds of motion.
        move_joint([2.5, 0, 0, 0, 0, 0], 0.25, 0.5)
        time.sleep(1.5)  # past the acceleration phase
        with grpc.insecure_channel(f"127.0.0.1:{OS}") as ch:
            get = stub(ch, "/osserver.OsServer/getRingData", ring.Req, ring.RingData, streaming=True)
            stream = get(ring.Req(req=7), timeout=30)
            items = []
            started = time.monotonic()
            for item in stream:
                items.append(item)
                if time.monotonic() - started >= 5.0:
                    break
            stream.cancel()
        n = len(items)
        print(f"{n} items in 5 s")
        check(450 <= n <= 560, f"{n} items in 5 s: not one per 10 ms publication")
        first = items[0]
        check(first.joint_count == 6 and len(first.joints) == 6, f"joints: {first.joint_count} {len(first.joints)}")
        check(len(first.aux.joint_voltage) == 6, f"voltages: {list(first.aux.joint_voltage)}")
        check(first.HasField("target_tcp_pose") and first.HasField("actual_tcp_pose"), "poses missing")
        # The commanded position of joint 1 advances by the same step every control cycle while the move
        # cruises: a duplicate shows as a zero step, a missed publication as a double step.
        pos = [it.joints[0].target_pose for it in items]
        steps = [b - a for a, b in zip(pos, pos[1:])]
        step = sorted(steps)[len(steps) // 2]
        for i, s in enumerate(steps):
            check(s > 0, f"item {i + 1} repeats item {i}: {pos[i]} {pos[i + 1]}")
        doubled = [i + 1 for i, s in enumerate(steps) if s > 1.5 * step]
        print(f"cycle step {step}; double steps at items {doubled}")
        # The controller coalesces two cycles into one publication when its status thread is held up (a
        # loaded machine); the stream itself must add no gap of its own.
        check(len(doubled) <= len(steps) // 100, f"{len(doubled)} double steps: {doubled}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-grpc-private-e2e-")


if __name__ == "__main__":
    sys.exit(main())
