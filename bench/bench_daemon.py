"""What the benchmarks that run the daemon share: a network of their own (so that the daemon's ports are free and
no other traffic is measured) and the daemon started under a data root, its output read on a thread of its own."""
import os
import subprocess
import sys
import threading


def own_network(*unshare):
    """Runs the calling script again in a network namespace of its own (loopback up), with `unshare`'s further
    options (say "-m" for a mount namespace too); returns at once when it runs there already."""
    if os.environ.get("ORVIK_BENCH_NETNS") == "1":
        return
    script = os.path.abspath(sys.argv[0])
    os.execvp("unshare", ["unshare", "-n", *unshare, "env", "ORVIK_BENCH_NETNS=1", "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable, script, *sys.argv[1:]])


def start_daemon(orvikd, root, ready_line, never):
    """The simulated daemon `orvikd` under data root `root`, once a line of its output holds `ready_line` (within
    `never` seconds), and the lines it printed so far (a list the reader goes on filling)."""
    proc = subprocess.Popen([orvikd, "-s"], env=dict(os.environ, ORVIK_ROOT=root), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, bufsize=1)
    ready = threading.Event()
    lines = []

    def read():
        for line in proc.stdout:
            lines.append(line)
            if ready_line in line:
                ready.set()
        ready.set()

    threading.Thread(target=read, daemon=True).start()
    if not ready.wait(never) or proc.poll() is not None:
        raise SystemExit(f"{orvikd} did not start:\n{''.join(lines[-20:])}")
    return proc, lines
