#!/usr/bin/env python3
"""What a received program costs the thread that keeps the programs' files ("lua-files") once the bound of 256
files is reached: 256 distinct programs sent to the multi-VM Lua port 3010 first (their files fill the bound), then
PROGRAMS more, each a new file beyond the bound that makes the oldest ended one go, from CONNECTIONS connections
that each send their next program once the last one has printed. Against the real daemon (simulation-only mode, a
fresh data root under $TMPDIR, which should be the machine's own disk, not a tmpfs; a network namespace of its own;
as root). Prints, for the programs beyond the bound, the CPU time of the "lua-files" thread a program (from its
schedstat, in ns), that of the whole daemon a program (from its stat, in clock ticks) and the programs a second.
Given several daemons, runs them in turn, round after round, so that they meet the same machine; then each one's
min-max.
Usage: /usr/bin/python3 bench/lua_files_flood.py [rounds] [path/to/orvikd ...]   (default 3
build/release/daemon/orvikd). Environment: ORVIK_BENCH_PROGRAMS (2000), ORVIK_BENCH_CONNECTIONS (4).
Takes about 10-40 s a run."""
import glob
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_daemon import own_network, start_daemon  # noqa: E402

own_network()

ROUNDS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
DAEMONS = sys.argv[2:] or ["build/release/daemon/orvikd"]
KEPT = 256
PROGRAMS = int(os.environ.get("ORVIK_BENCH_PROGRAMS", "2000"))
CONNECTIONS = int(os.environ.get("ORVIK_BENCH_CONNECTIONS", "4"))
PORT = 3010
NEVER = 300
TICK = os.sysconf("SC_CLK_TCK")


def start(orvikd, root):
    """The daemon, once its multi-VM Lua port listens."""
    return start_daemon(orvikd, root, f"Lua Mul Server listening: {PORT}", NEVER)[0]


def files_thread_ns(pid):
    """The CPU time of the daemon's "lua-files" thread so far, in ns."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                if f.read().strip() != "lua-files":
                    continue
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                return int(f.read().split()[0])
        except OSError:
            continue
    raise SystemExit("no thread lua-files")


def daemon_ns(pid):
    """The CPU time of the whole daemon so far (its threads that ended included), in ns."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1_000_000_000 // TICK


def send_all(codes):
    """Sends `codes` over CONNECTIONS connections to PORT, each sending its next once the last one has printed."""
    errors = []

    def one(share):
        try:
            with socket.create_connection(("127.0.0.1", PORT), timeout=NEVER) as s:
                got = b""
                for code, mark in share:
                    s.sendall(code.encode())
                    want = (mark + "\t\n").encode()
                    while want not in got:
                        b = s.recv(65536)
                        if not b:
                            raise OSError(f"closed before {mark!r}: {got[-300:]!r}")
                        got += b
                    got = got[got.index(want) + len(want):]
        except OSError as e:
            errors.append(e)

    threads = [threading.Thread(target=one, args=(codes[k::CONNECTIONS],)) for k in range(CONNECTIONS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise SystemExit(f"a connection failed: {errors[0]}")


def settled(pid, files):
    """Waits until the programs' files are KEPT and the files' thread has stopped working."""
    end = time.monotonic() + NEVER
    last = -1
    while time.monotonic() < end:
        now = files_thread_ns(pid)
        if len(glob.glob(files)) == KEPT and now == last:
            return
        last = now
        time.sleep(0.5)
    raise SystemExit(f"{len(glob.glob(files))} files, not {KEPT}")


def run(orvikd, tag):
    root = tempfile.mkdtemp(prefix="orvik-lua-files-")
    proc = start(orvikd, root)
    files = os.path.join(root, "data", "user", "file", ".dir_", ".lua", ".raw.*.lua")
    try:
        program = lambda n: (f"print('{tag} {n}')\n", f"{tag} {n}")
        send_all([program(n) for n in range(KEPT)])
        settled(proc.pid, files)
        thread0, daemon0, began = files_thread_ns(proc.pid), daemon_ns(proc.pid), time.monotonic()
        send_all([program(n) for n in range(KEPT, KEPT + PROGRAMS)])
        took = time.monotonic() - began
        settled(proc.pid, files)
        thread, daemon = files_thread_ns(proc.pid) - thread0, daemon_ns(proc.pid) - daemon0
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        shutil.rmtree(root, ignore_errors=True)
    return thread / PROGRAMS / 1e6, daemon / PROGRAMS / 1e6, PROGRAMS / took


def main():
    seen = {d: [] for d in DAEMONS}
    for r in range(ROUNDS):
        for k, d in enumerate(DAEMONS):
            thread, daemon, rate = run(d, f"r{r}d{k}")
            seen[d].append((thread, daemon, rate))
            print(f"round {r + 1} {d}: lua-files {thread:.3f} ms a program, daemon {daemon:.3f} ms a program, "
                  f"{rate:.0f} programs/s", flush=True)
    for d in DAEMONS:
        col = lambda i, f: f"{min(x[i] for x in seen[d]):{f}}-{max(x[i] for x in seen[d]):{f}}"
        print(f"{d}: lua-files {col(0, '.3f')} ms a program, daemon {col(1, '.3f')} ms a program, "
              f"{col(2, '.0f')} programs/s over {ROUNDS} rounds")


main()
