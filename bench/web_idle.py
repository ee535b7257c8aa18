#!/usr/bin/env python3
"""Port 3000 under idle connections, against the real daemon (simulation-only mode, a temporary data root, a
network namespace of its own; as root):
1. with the descriptor limit at 1,024 (soft and hard), 1,200 connections that send nothing: the daemon's CPU
   use while they stay (an accept loop that spins on EMFILE shows as a full core) and whether a JSON-RPC call
   on port 3020 is still answered;
2. the same connections reaching the 60 s deadline together: the daemon must still be running and serving.
Usage: bench/web_idle.py [path/to/orvikd]   (default build/release/daemon/orvikd). Takes about 70 s."""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time

from status_line import first_line

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import own_network  # noqa: E402

own_network()

ORVIKD = sys.argv[1] if len(sys.argv) > 1 else "build/release/daemon/orvikd"
N = 1200


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")



def rpc():
    body = b'{"jsonrpc":"2.0","id":1,"method":"no_such_method"}'
    return first_line(3020, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n%s" % (len(body), body))


def web():
    return first_line(3000, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")


def main():
    resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ, ORVIK_ROOT=root)
        d = subprocess.Popen(["prlimit", "--nofile=1024:1024", ORVIKD, "-s"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + 60
            while (rpc() is None or web() is None) and time.monotonic() < end:
                time.sleep(0.2)
            print(f"served: rpc {rpc()!r}, web {web()!r}")
            socks = []
            refused = 0
            for _ in range(N):
                s = socket.socket()
                s.settimeout(2)
                try:
                    s.connect(("127.0.0.1", 3000))
                    socks.append(s)
                except OSError:
                    refused += 1
                    s.close()
            time.sleep(1)
            c0, t0 = cpu_seconds(d.pid), time.monotonic()
            time.sleep(5)
            cpu = (cpu_seconds(d.pid) - c0) / (time.monotonic() - t0)
            print(f"{len(socks)} idle connections open ({refused} failed to connect)")
            print(f"daemon CPU while they stay: {cpu * 100:.0f} % of a core")
            t = time.monotonic()
            answer = rpc()
            print(f"JSON-RPC call on 3020 meanwhile: {answer!r} in {time.monotonic() - t:.3f} s")
            closed_early = 0
            for s in socks:
                s.setblocking(False)
                try:
                    if s.recv(1) == b"":
                        closed_early += 1
                except BlockingIOError:
                    pass
                except OSError:
                    closed_early += 1
            print(f"closed by the server before the deadline (over the cap): {closed_early}")
            print("waiting for the 60 s deadline ...")
            time.sleep(65)
            alive = d.poll() is None
            print(f"after the deadline: daemon {'running' if alive else f'ended with {d.returncode}'}; "
                  f"web {web()!r}; rpc {rpc()!r}")
            for s in socks:
                s.close()
            return 0 if alive and web() and rpc() and answer else 1
        finally:
            d.kill()
            d.wait()


sys.exit(main())
