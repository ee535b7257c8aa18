"""End-to-end cases of the Lua program servers' files: programs whose files cannot be written, and the texts that
wait for their files while the disk takes no writes. orvikd in simulation-only mode (single-VM port 5180,
multi-VM port 3010) under a temporary data root, talked to with plain sockets.
Usage: lua_files_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import glob
import hashlib
import os
import re
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, check, needs_root, wait_served  # noqa: E402
from lua_e2e import MUL, SINGLE, Client  # noqa: E402
from data_e2e import MIB, SANITIZERS, fill, in_mount_namespace, rss, small_disk, stall_env  # noqa: E402

PROGRAMS = os.path.join("data", "user", "file", ".dir_", ".lua")  # the received programs' files, in the data root
FAILED_STORE = "failed to store program .raw."


def start(root, env=None):
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = Daemon(root, ["-s"], realtime=False, env=env)
    wait_served(d, 3020)
    d.wait_line("Lua Server listening: 5180")
    d.wait_line("Lua Mul Server listening: 3010")
    return d


def file_of(root, code):
    return os.path.join(root, PROGRAMS, ".raw." + hashlib.md5(code.encode()).hexdigest() + ".lua")


def each_prints(tag, count=3):
    """`count` distinct programs on each port, each sent on a new connection, each printing to its client; the
    programs sent."""
    codes = []
    for port in (SINGLE, MUL):
        for k in range(count):
            mark = f"{tag} {port} {k}"
            code = f"print('{mark}')\n"
            c = Client(port)
            try:
                c.send(code)
                c.wait(f"{mark}\t\n")
            finally:
                c.close()
            codes.append(code)
    return codes


def failed_stores(d):
    return [l for l in d.output().splitlines() if FAILED_STORE in l]


def case_lua_files_unwritable(root):
    """Programs whose files cannot be written run and print on both ports, each sent on a new connection: with
    the programs' directory replaced by a file, then on a full disk (the data root on a small tmpfs, in a mount
    namespace of the case's own, that another program fills). Each failed write is logged with its reason; once
    the disk has room again a program's file is written."""
    needs_root()
    if in_mount_namespace("lua_files_unwritable"):
        return
    data = small_disk(root)
    try:
        d = start(root)
        try:
            programs = os.path.join(root, PROGRAMS)
            os.makedirs(programs, exist_ok=True)
            os.rename(programs, programs + ".aside")
            with open(programs, "w") as f:
                f.write("not a directory")
            codes = each_prints("no directory")
            check(e2e.eventually(lambda: len(failed_stores(d)) >= len(codes)),
                  f"{len(failed_stores(d))} failed writes logged for {len(codes)} programs:\n{d.output()[-3000:]}")
            os.remove(programs)
            os.rename(programs + ".aside", programs)

            filler = os.path.join(data, "filler")
            fill(filler)
            # The first store write that fails for want of space gives the stores' reserve back to the disk: let a
            # change take it, then fill what it left.
            reserve = os.path.join(data, "orvikd.reserve")
            e2e.call(3020, "set_item", {"args": {"key": "fills", "value": "x"}})
            check(e2e.eventually(lambda: os.stat(reserve).st_blocks == 0), "the stores' reserve was not given back")
            fill(filler + ".after")
            before = len(failed_stores(d))
            codes = each_prints("full disk")
            check(e2e.eventually(lambda: len(failed_stores(d)) >= before + len(codes)),
                  f"{len(failed_stores(d)) - before} failed writes logged for {len(codes)} programs on the full disk")
            odd = [l for l in failed_stores(d)[before:] if "No space left on device" not in l]
            check(not odd, f"failed without the disk's reason: {odd[:3]}")
            written = [c for c in codes if os.path.exists(file_of(root, c))]
            check(not written, f"files written on a full disk: {written}")
            print(f"{len(failed_stores(d))} programs whose files could not be written ran and printed")

            os.remove(filler)
            os.remove(filler + ".after")
            code = each_prints("room again", 1)[0]
            e2e.wait_file(file_of(root, code), code.strip())
            check(d.proc.poll() is None, "the daemon ended")
        finally:
            d.kill()
    finally:
        subprocess.run(["umount", "-l", data])


BOUND = 32 * MIB  # lua::task::kUnwrittenPerPeer
FLOODERS = 8  # connections of the flooding address
# Programs each of them sends: 64 MiB in all, twice the bound, so that at least half of them meet it. Every byte
# goes through the one framer thread, several copies each: 128 MiB took five minutes on a machine loaded six
# times over. Under the thread sanitizer, where memory is not judged, 48 MiB: past the bound all the same.
FLOOD_PROGRAMS = 6 if e2e.TSAN else 8
PROGRAM = MIB  # bytes of each, framed
HEAD = "program_begin(0, 1)\n"
TAIL = "program_end"
REFUSAL = re.compile(r"lua program of (\d+) bytes refused: the programs from 127\.0\.0\.2 waiting for their files "
                     r"to be written hold (\d+) bytes, and at most (\d+) may wait; send it again once they are "
                     r"written\r\n")


def big_program(c, n):
    """A framed program of PROGRAM bytes that prints its mark, distinct for each `c` and `n`."""
    text = f"print('big {c} {n}')\n--[["
    return HEAD + text + "x" * (PROGRAM - len(HEAD) - len(text) - len(TAIL) - 3) + "]]\n" + TAIL


CODE = PROGRAM - len(HEAD) - len(TAIL)  # bytes of each program's text


def flooder(c, taken, refused, lines):
    """Sends FLOOD_PROGRAMS programs on one connection from 127.0.0.2, each once the one before has printed or been
    refused; counts them in taken[c] and refused[c], and adds the refusals' numbers to `lines`."""
    client = Client(SINGLE, source="127.0.0.2")
    try:
        for n in range(FLOOD_PROGRAMS):
            client.send(big_program(c, n))
            mark = f"big {c} {n}\t\n".encode()
            end = time.monotonic() + e2e.NEVER
            with client.cond:
                while True:
                    found = REFUSAL.findall(client.data.decode(errors="replace"))
                    if len(found) > refused[c]:
                        refused[c] = len(found)
                        lines.append(found[-1])
                        break
                    if mark in client.data:
                        taken[c] += 1
                        break
                    check(b"<eof>" not in client.data, f"connection {c} ended: {client.data[-300:]!r}")
                    check(time.monotonic() < end, f"program {n} of connection {c} neither ran nor was refused")
                    client.cond.wait(0.2)
    finally:
        client.close()


def case_lua_texts_bounded(root):
    """While the disk takes no renames, one address keeps 8 connections to the single-VM port sending distinct
    programs of 1 MiB: once the texts waiting for their files hold the address's bound (32 MiB), each further
    program is refused on its own connection with the reason, and the daemon's resident memory grows by no more
    than the bound and a stated margin. Another address's program runs meanwhile. Once the disk takes writes
    again, the waiting files are written and the address's programs are taken again."""
    env, stall = stall_env(root)
    if "address" in SANITIZERS:
        # The address sanitizer keeps freed memory in a quarantine of 256 MiB for its checks: not the daemon's.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16")))
    d = start(root, env)
    try:
        open(stall, "w").close()  # from here on nothing under the data root is renamed into place
        pid = d.proc.pid
        before = rss(pid)
        peak = before
        taken = [0] * FLOODERS
        refused = [0] * FLOODERS
        lines = []
        errors = []

        def run(c):
            try:
                flooder(c, taken, refused, lines)
            except Exception as e:  # noqa: BLE001 -- raised below
                errors.append(e)

        threads = [threading.Thread(target=run, args=(c,)) for c in range(FLOODERS)]
        began = time.monotonic()
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss(pid))
            time.sleep(0.05)
        if errors:
            raise errors[0]
        grown = peak - before
        print(f"{sum(taken)} programs taken and {sum(refused)} refused in {time.monotonic() - began:.1f} s; "
              f"resident memory grew by {grown / MIB:.0f} MiB")
        check(sum(refused) > 0, f"none of {sum(taken)} programs of 1 MiB was refused while their files waited")
        check(sum(taken) <= BOUND // CODE, f"{sum(taken)} programs of 1 MiB taken while their files waited")
        odd = [l for l in lines if int(l[0]) != CODE or int(l[1]) + CODE <= BOUND or int(l[2]) != BOUND]
        check(not odd, f"refusals that do not add up: {odd[:3]}")
        # The bound, and beyond it: per connection 4 MiB (the program being read and framed, and its copy while
        # it is refused), 64 MiB for the allocator's own, and the address sanitizer's quarantine (set above). The
        # thread sanitizer's shadow multiplies what the process touches: there the growth is only reported.
        margin = FLOODERS * 4 * MIB + 64 * MIB + (16 * MIB if "address" in SANITIZERS else 0)
        check(grown <= BOUND + margin or "thread" in SANITIZERS,
              f"resident memory grew by {grown / MIB:.0f} MiB, beyond the bound {BOUND // MIB} MiB and the margin "
              f"{margin // MIB} MiB")
        other = Client(SINGLE, source="127.0.0.3")  # another address has a share of its own
        try:
            other.send("print('other address')\n")
            other.wait("other address\t\n")
        finally:
            other.close()
        os.remove(stall)
        # The waiting files are written, and then the address's programs are taken again.
        files = os.path.join(root, PROGRAMS, ".raw.*.lua")
        check(e2e.eventually(lambda: len(glob.glob(files)) >= sum(taken)),
              f"{len(glob.glob(files))} files written for {sum(taken)} programs taken")
        again = Client(SINGLE, source="127.0.0.2")
        try:
            again.send(big_program(FLOODERS, 0))
            got = again.wait_either(f"big {FLOODERS} 0\t\n", "refused: ")
            check(got != "refused: ", f"refused once the files were written: {again.text()[-300:]!r}")
        finally:
            again.close()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        if os.path.exists(stall):
            os.remove(stall)
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-lua-files-e2e-"))
