#!/usr/bin/env python3
"""How old an acknowledged change can be and still be lost, on a slow disk that another writer shares: the data root
on an ext4 file system of its own (a loop device) whose writes are throttled, 20 kB uploads through port 3000
beside 4 WebSocket writers of set_item (16 calls in flight each), then a SIGKILL (or SIGTERM) and a restart on the
same data root. Prints per round the changes acknowledged, those lost, and for a SIGKILL the age at the kill of
the oldest lost one (the window a crash takes). Given several daemons, runs them in turn, round after round. As
root (loop device, mount, the block I/O throttle, a network namespace).
Usage: /usr/bin/python3 bench/store_kill_window.py [--rounds N] [--iops N] [--uploads N] [--signal KILL|TERM]
       [--seconds S] [path/to/orvikd ...]   (default 3 rounds, 200 writes/s, 50 uploads/s from 4 connections, KILL,
       10 s, build/release/daemon/orvikd)"""
import argparse
import asyncio
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import own_network, start_daemon  # noqa: E402

own_network("-m", "--propagation", "private")

import websockets  # noqa: E402

PORT = 3020
WEB = 3000
WRITERS = 4
IN_FLIGHT = 16
VALUE = 200
UPLOAD = 20_000
NEVER = 300


def parse():
    p = argparse.ArgumentParser()
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--iops", type=int, default=200)
    p.add_argument("--uploads", type=float, default=50.0, help="uploads a second, from 4 connections")
    p.add_argument("--signal", choices=("KILL", "TERM"), default="KILL")
    p.add_argument("--seconds", type=float, default=10.0, help="writing before the signal")
    p.add_argument("daemons", nargs="*", default=["build/release/daemon/orvikd"])
    return p.parse_args()


class SlowDisk:
    """An ext4 file system on a loop device whose writes the block layer throttles to `iops` a second."""

    def __init__(self, iops):
        self.dir = tempfile.mkdtemp(prefix="orvik-kill-window-")
        self.image = os.path.join(self.dir, "disk.img")
        self.mnt = os.path.join(self.dir, "mnt")
        os.makedirs(self.mnt)
        with open(self.image, "wb") as f:
            f.truncate(1 << 30)
        subprocess.run(["mkfs.ext4", "-q", self.image], check=True)
        self.loop = subprocess.run(["losetup", "-f", "--show", self.image], check=True, capture_output=True,
                                   text=True).stdout.strip()
        subprocess.run(["mount", self.loop, self.mnt], check=True)
        rdev = os.stat(self.loop).st_rdev
        self.dev = f"{os.major(rdev)}:{os.minor(rdev)}"
        self.v1 = "/sys/fs/cgroup/blkio/blkio.throttle.write_iops_device"
        if not os.path.exists(self.v1):
            raise SystemExit("no block I/O throttle (cgroup v1 blkio) on this machine")
        with open(self.v1, "w") as f:
            f.write(f"{self.dev} {iops}")

    def close(self):
        with open(self.v1, "w") as f:
            f.write(f"{self.dev} 0")
        subprocess.run(["umount", self.mnt])
        subprocess.run(["losetup", "-d", self.loop])
        shutil.rmtree(self.dir, ignore_errors=True)


def start(orvikd, root):
    proc, lines = start_daemon(orvikd, root, "finish init velmar", NEVER)
    end = time.monotonic() + NEVER
    while time.monotonic() < end:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=NEVER)
            conn.request("POST", "/", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "get_item",
                                                  "params": {"args": {"key": "x"}}}),
                         {"Content-Type": "application/json"})
            conn.getresponse().read()
            return proc, lines
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"{orvikd} does not answer on port {PORT}")


UPLOADERS = 4


def uploader(stop, count, period):
    """Uploads a 20 kB file to port 3000 every `period` seconds until `stop` is set."""
    boundary = "orvikbenchboundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.bin\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + b"u" * UPLOAD + f"\r\n--{boundary}--\r\n".encode()
    conn = None
    due = time.monotonic()
    while not stop.is_set():
        due += period
        stop.wait(max(0.0, due - time.monotonic()))
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", WEB, timeout=30)
            conn.request("POST", "/upload", body, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
            conn.getresponse().read()
            count[0] += 1
        except (OSError, http.client.HTTPException):
            conn = None
            time.sleep(0.05)


async def writer(c, acked, stop):
    """Keeps IN_FLIGHT set_item calls in flight until `stop` is set or the daemon goes away; appends (key, value,
    monotonic time of the answer) of every acknowledged call."""
    try:
        ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/", max_size=None, close_timeout=1, open_timeout=NEVER)
    except OSError:
        return
    sent = {}
    window = asyncio.Semaphore(IN_FLIGHT)

    async def send():
        n = 0
        while not stop.is_set():
            await window.acquire()
            key = f"w{c}_{n}"
            sent[n] = (key, f"{n:08d}".ljust(VALUE, "v"))
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": n, "method": "set_item",
                                      "params": {"args": {"key": key, "value": sent[n][1]}}}))
            n += 1

    sender = asyncio.ensure_future(send())
    try:
        async for message in ws:
            now = time.monotonic()
            reply = json.loads(message)
            kv = sent.pop(reply.get("id"), None)
            if kv is not None and reply.get("result") == {}:
                acked.append((*kv, now))
            window.release()
    except (websockets.exceptions.ConnectionClosed, OSError):
        pass
    finally:
        sender.cancel()


def read_back(keys):
    """The values the running daemon holds for the writers' keys."""
    present = {}
    for c in range(WRITERS):
        for first in "0123456789":
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "get_items",
                               "params": {"args": {"prefix": f"w{c}_{first}"}}})
            conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=NEVER)
            conn.request("POST", "/", body, {"Content-Type": "application/json"})
            for item in json.loads(conn.getresponse().read()).get("result", {}).get("items", []):
                present[item["key"]] = item.get("value", "")
    return present


def run(orvikd, disk, args):
    root = tempfile.mkdtemp(prefix="root-", dir=disk.mnt)
    proc, _ = start(orvikd, root)
    acked = []
    uploads = [0]
    stop = threading.Event()
    period = UPLOADERS / args.uploads if args.uploads > 0 else NEVER
    ups = [threading.Thread(target=uploader, args=(stop, uploads, period), daemon=True) for _ in range(UPLOADERS)]
    for t in ups:
        t.start()

    async def flood():
        done = asyncio.Event()
        writers = [asyncio.ensure_future(writer(c, acked, done)) for c in range(WRITERS)]
        await asyncio.sleep(args.seconds)
        signalled = time.monotonic()
        proc.send_signal(signal.SIGKILL if args.signal == "KILL" else signal.SIGTERM)
        await asyncio.wait(writers, timeout=NEVER)
        return signalled

    signalled = asyncio.run(flood())
    stop.set()
    proc.wait()
    for t in ups:
        t.join()
    proc, _ = start(orvikd, root)
    try:
        present = read_back(acked)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
    lost = [(k, t) for k, v, t in acked if present.get(k) != v]
    oldest = max((signalled - t for _, t in lost if t <= signalled), default=0.0)
    shutil.rmtree(root, ignore_errors=True)
    os.sync()  # the next round starts on a disk with nothing left to write
    return len(acked), len(lost), oldest, uploads[0]


def main():
    args = parse()
    disk = SlowDisk(args.iops)
    results = {d: [] for d in args.daemons}
    try:
        for r in range(args.rounds):
            for d in args.daemons:
                acked, lost, oldest, uploads = run(d, disk, args)
                results[d].append((acked, lost, oldest))
                print(f"round {r + 1} {d}: {acked} acknowledged, {lost} lost at SIG{args.signal}, the oldest lost "
                      f"acknowledged {oldest:.2f} s before the signal; {uploads} uploads beside", flush=True)
    finally:
        disk.close()
    for d, rs in results.items():
        print(f"{d}: lost {min(r[1] for r in rs)}-{max(r[1] for r in rs)} of "
              f"{min(r[0] for r in rs)}-{max(r[0] for r in rs)}; oldest lost "
              f"{min(r[2] for r in rs):.2f}-{max(r[2] for r in rs):.2f} s before the signal")


main()
