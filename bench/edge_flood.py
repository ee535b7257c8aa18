#!/usr/bin/env python3
"""The gRPC and Modbus ports under thousands of idle connections, against the real daemon (simulation-only mode,
a temporary data root, a network namespace of its own; as root), with a low descriptor limit:
for each of gRPC 5181 and Modbus 3050 in turn, N connections that send nothing (N above the daemon's descriptor
limit), then while they stay: how many the server kept and how many it closed at once (over its cap), the
daemon's open descriptors and CPU use, and whether JSON-RPC 3020 (HTTP) and 3030 (WebSocket handshake) and
Modbus 3050 still answer, with their answer times (while Modbus's own slots are all held, a new Modbus client is
refused: that is its cap at work). The connections are closed before the next port's turn.
Usage: bench/edge_flood.py [path/to/orvikd] [limit] [N]   (default build/release/daemon/orvikd 4096 4300).
Takes about 40 s."""
import base64
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time

from status_line import first_line

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import own_network  # noqa: E402

own_network()

ORVIKD = sys.argv[1] if len(sys.argv) > 1 else "build/release/daemon/orvikd"
LIMIT = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
N = int(sys.argv[3]) if len(sys.argv) > 3 else 4300


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def timed(f):
    t = time.monotonic()
    r = f()
    return r, time.monotonic() - t


def rpc():
    """The status line of a JSON-RPC call over HTTP on 3020, or None."""
    body = b'{"jsonrpc":"2.0","id":1,"method":"no_such_method"}'
    req = (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
           b"Connection: close\r\n\r\n%s" % (len(body), body))
    return first_line(3020, req)


def ws():
    """The status line of a WebSocket handshake on 3030, or None."""
    key = base64.b64encode(os.urandom(16))
    req = (b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key)
    return first_line(3030, req)



def modbus():
    """'ok' when Modbus 3050 answers a read of holding register 200, else what happened."""
    try:
        with socket.create_connection(("127.0.0.1", 3050), timeout=5) as s:
            s.sendall(struct.pack(">HHHBBHH", 7, 0, 6, 1, 3, 200, 1))
            data = b""
            while len(data) < 11:
                chunk = s.recv(64)
                if not chunk:
                    return "closed"
                data += chunk
            return "ok" if data[7] == 3 else f"exception {data[8]}"
    except OSError as e:
        return type(e).__name__


def answers():
    (r, tr), (w, tw), (m, tm) = timed(rpc), timed(ws), timed(modbus)
    return f"3020 {r!r} {tr * 1000:.0f} ms; 3030 {w!r} {tw * 1000:.0f} ms; 3050 {m!r} {tm * 1000:.0f} ms"


def flood(d, port):
    socks, failed = [], 0
    t0 = time.monotonic()
    for _ in range(N):
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", port))
            s.setblocking(False)
            socks.append(s)
        except OSError:
            failed += 1
            s.close()
    print(f"  {len(socks)} connected ({failed} failed) in {time.monotonic() - t0:.1f} s")
    time.sleep(1)
    c0, t0 = cpu_seconds(d.pid), time.monotonic()
    time.sleep(3)
    cpu = (cpu_seconds(d.pid) - c0) / (time.monotonic() - t0)
    closed = 0
    for s in socks:
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                closed += 1
        except BlockingIOError:
            pass  # open, nothing sent
        except OSError:
            closed += 1
    print(f"  kept open by the server: {len(socks) - closed}, closed at once: {closed}")
    print(f"  daemon: {descriptors(d.pid)} descriptors open (limit {LIMIT}), {cpu * 100:.0f} % of a core")
    print(f"  meanwhile: {answers()}")
    for s in socks:
        s.close()
    time.sleep(2)
    return closed > 0


def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (N + 1024, N + 1024))
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, ORVIK_ROOT=root)
        d = subprocess.Popen(["prlimit", f"--nofile={LIMIT}:{LIMIT}", ORVIKD, "-s"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 60
            while (rpc() is None or modbus() != "ok") and time.monotonic() < end:
                time.sleep(0.2)
            time.sleep(1)
            print(f"idle daemon: {descriptors(d.pid)} descriptors open; {answers()}")
            ok = True
            for port, name in ((5181, "gRPC"), (3050, "Modbus")):
                print(f"{N} idle connections to {name} {port}:")
                capped = flood(d, port)
                ok = ok and capped and rpc() is not None and ws() is not None and modbus() == "ok"
            alive = d.poll() is None
            print(f"after: daemon {'running' if alive else f'ended with {d.returncode}'}; {answers()}")
            return 0 if ok and alive else 1
        finally:
            d.kill()
            d.wait()


sys.exit(main())
