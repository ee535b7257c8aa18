#!/usr/bin/env python3
"""The stores' pace end to end: 20,000 fresh keys of 100 bytes through JSON-RPC set_item over one WebSocket
connection that keeps 128 calls in flight, against the real daemon (simulation-only mode, a fresh data root under
$TMPDIR, which should be the machine's own disk, not a tmpfs; a network namespace of its own; as root). Prints the
keys acknowledged per second of each run. Given several daemons, runs them in turn, round after round, so that
they meet the same machine; then each one's min-max.
Usage: /usr/bin/python3 bench/store_flood.py [rounds] [path/to/orvikd ...]   (default 3 build/release/daemon/orvikd;
Debian's interpreter, for python3-websockets).
Takes about 15 s a run plus the writing."""
import asyncio
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import own_network, start_daemon  # noqa: E402

own_network()

import websockets  # noqa: E402

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
DAEMONS = sys.argv[2:] or ["build/release/daemon/orvikd"]
KEYS = 20_000
VALUE = "v" * 100
IN_FLIGHT = 128
PORT = 3020
NEVER = 300


def start(orvikd, root):
    """The daemon, once it says its robots are initialised."""
    return start_daemon(orvikd, root, "finish init velmar", NEVER)[0]


async def flood():
    """Seconds from the first call to the last answer; the calls refused."""
    for _ in range(100):
        try:
            ws = await websockets.connect(f"ws://127.0.0.1:{PORT}/", max_size=None, open_timeout=NEVER)
            break
        except OSError:
            await asyncio.sleep(0.1)
    else:
        raise SystemExit("no WebSocket connection")
    window = asyncio.Semaphore(IN_FLIGHT)
    refused = []

    async def send():
        for n in range(KEYS):
            await window.acquire()
            await ws.send(json.dumps({"jsonrpc": "2.0", "id": n, "method": "set_item",
                                      "params": {"args": {"key": f"flood_{n}", "value": VALUE}}}))

    began = time.monotonic()
    sender = asyncio.ensure_future(send())
    answered = 0
    async for message in ws:
        reply = json.loads(message)
        if reply.get("result") != {}:
            refused.append(reply)
        answered += 1
        window.release()
        if answered == KEYS:
            break
    took = time.monotonic() - began
    await sender
    await ws.close()
    return took, refused


def run(orvikd):
    root = tempfile.mkdtemp(prefix="orvik-store-flood-")
    proc = start(orvikd, root)
    try:
        took, refused = asyncio.run(flood())
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    return (KEYS - len(refused)) / took, len(refused)


def main():
    rates = {d: [] for d in DAEMONS}
    for r in range(ROUNDS):
        for d in DAEMONS:
            rate, refused = run(d)
            rates[d].append(rate)
            print(f"round {r + 1} {d}: {rate:.0f} keys/s ({refused} refused)", flush=True)
    for d in DAEMONS:
        print(f"{d}: {min(rates[d]):.0f}-{max(rates[d]):.0f} keys/s over {ROUNDS} rounds")


main()
