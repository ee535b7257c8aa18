#!/usr/bin/env python3
"""Port 5181 holding unfinished requests, against the real daemon (simulation-only mode, a temporary data root, a
network namespace of its own; as root): C connections open S streams each, and every stream sends 4 MiB - 1 bytes
of a 4 MiB `SetTcp` request and then nothing more. Prints the daemon's resident memory before, once the clients
have sent what the server takes, after the server's stall time has passed, and after the clients have gone; and
how many streams the server refused (status 8) or ended for stalling (status 1).
Usage: /usr/bin/python3 bench/grpc_partial_hold.py [path/to/orvikd] [connections] [streams]   (defaults: build/release/daemon/orvikd,
4, 32). Needs Debian's python3-h2. Takes about a minute."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import own_network  # noqa: E402

own_network()

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402
import h2.exceptions  # noqa: E402

ORVIKD = sys.argv[1] if len(sys.argv) > 1 else "build/release/daemon/orvikd"
CONNECTIONS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
STREAMS = int(sys.argv[3]) if len(sys.argv) > 3 else 32
MESSAGE = 4 * 1024 * 1024
PATH = "/robotc.RobotController/SetTcp"


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class Conn:
    def __init__(self, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", 5181), timeout=30, source_address=(source, 0))
        self.sock.setblocking(False)
        self.h2 = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        self.h2.initiate_connection()
        self.left = {}  # stream -> bytes still to send
        self.status = {}  # stream -> grpc-status
        self.flush()

    def flush(self):
        data = self.h2.data_to_send()
        while data:
            try:
                n = self.sock.send(data)
                data = data[n:]
            except BlockingIOError:
                time.sleep(0.001)

    def open_streams(self, n):
        payload = struct.pack(">BI", 0, MESSAGE) + b"\0" * (MESSAGE - 1)
        self.payload = payload
        for _ in range(n):
            sid = self.h2.get_next_available_stream_id()
            self.h2.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", PATH),
                                       (":authority", "localhost"), ("content-type", "application/grpc"),
                                       ("te", "trailers")])
            self.left[sid] = 0
        self.flush()

    def pump(self):
        """Sends what the windows allow and reads what came; True when something moved."""
        moved = False
        for sid, off in list(self.left.items()):
            if off >= len(self.payload) or sid in self.status:
                continue
            try:
                n = min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size,
                        len(self.payload) - off)
            except h2.exceptions.StreamClosedError:
                self.left[sid] = len(self.payload)
                continue
            if n > 0:
                try:
                    self.h2.send_data(sid, self.payload[off:off + n])
                    self.left[sid] = off + n
                    moved = True
                except (h2.exceptions.StreamClosedError, h2.exceptions.FlowControlError):
                    self.left[sid] = len(self.payload)
        self.flush()
        try:
            data = self.sock.recv(1 << 20)
        except BlockingIOError:
            data = None
        if data:
            moved = True
            for ev in self.h2.receive_data(data):
                if isinstance(ev, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                    h = {k.decode() if isinstance(k, bytes) else k: v.decode() if isinstance(v, bytes) else v
                         for k, v in ev.headers}
                    if "grpc-status" in h:
                        self.status[ev.stream_id] = h["grpc-status"]
                elif isinstance(ev, h2.events.DataReceived):
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            self.flush()
        return moved


def pump_all(conns, quiet):
    """Pumps until nothing has moved for `quiet` seconds."""
    last = time.monotonic()
    while time.monotonic() - last < quiet:
        if any([c.pump() for c in conns]):
            last = time.monotonic()
        else:
            time.sleep(0.01)


def counts(conns):
    out = {}
    for c in conns:
        for s in c.status.values():
            out[s] = out.get(s, 0) + 1
    return out


def main():
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, ORVIK_ROOT=root)
        d = subprocess.Popen([ORVIKD, "-s"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 60
            while time.monotonic() < end:
                try:
                    socket.create_connection(("127.0.0.1", 5181), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.2)
            time.sleep(2)
            before = rss_mib(d.pid)
            print(f"{CONNECTIONS} connections x {STREAMS} streams, each sending {MESSAGE - 1} bytes of a "
                  f"{MESSAGE}-byte message")
            print(f"daemon RSS before: {before:.0f} MiB")
            # Each connection from a loopback address of its own: the server gives one address half of its pool.
            conns = [Conn(f"127.0.0.{2 + k}") for k in range(CONNECTIONS)]
            for c in conns:
                c.open_streams(STREAMS)
            t = time.monotonic()
            pump_all(conns, 2.0)
            sent = sum(min(off, MESSAGE + 4) for c in conns for off in c.left.values())
            held = rss_mib(d.pid)
            print(f"sent {sent / 2**20:.0f} MiB in {time.monotonic() - t:.1f} s; answered so far: {counts(conns)}")
            print(f"daemon RSS while held: {held:.0f} MiB (+{held - before:.0f})")
            print("waiting past the stall time ...")
            t = time.monotonic()
            while time.monotonic() - t < 35:
                pump_all(conns, 0.5)
            stalled = rss_mib(d.pid)
            print(f"answered after it: {counts(conns)}")
            print(f"daemon RSS after the stall time: {stalled:.0f} MiB (+{stalled - before:.0f})")
            for c in conns:
                c.sock.close()
            time.sleep(2)
            gone = rss_mib(d.pid)
            print(f"daemon RSS after the clients left: {gone:.0f} MiB (+{gone - before:.0f})")
            alive = d.poll() is None
            print(f"daemon {'running' if alive else f'ended with {d.returncode}'}")
            return 0 if alive else 1
        finally:
            d.kill()
            d.wait()


sys.exit(main())
