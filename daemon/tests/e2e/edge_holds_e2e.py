"""End-to-end cases of the holds a client can keep on the Modbus port 3050 and the Lua ports 5180 and 3010:
peers that never read, clients that close (FIN) in the middle of a call, quick connect/close cycles, and many
places held from one address while another address gets in (loopback addresses 127.0.0.2, .3, ... stand for
the machines). orvikd runs in simulation-only mode under a temporary data root.
Usage: edge_holds_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import errno
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Failed, check, eventually, tcp_sockets  # noqa: E402
from lua_e2e import MUL, SINGLE, serves_all, start  # noqa: E402

MODBUS = 3050
MODBUS_CAP = 64      # the daemon's cap on 3050 (its descriptor limit is raised to the hard limit)
MODBUS_IDLE = 120.0  # the daemon's idle time on 3050
SINGLE_CAP = 32
MUL_CAP = 16


def connect(port, source="127.0.0.1", rcvbuf=None, timeout=10):
    """A socket connected to `port` from the loopback address `source` (small buffers when `rcvbuf` is set)."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, rcvbuf)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def closed_by_peer(s, wait):
    """True when the daemon has closed `s` (end of stream or reset) within `wait` seconds; what came before is
    read and dropped."""
    s.settimeout(wait)
    end = time.monotonic() + wait
    try:
        while time.monotonic() < end:
            if not s.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True
    return False




def still_open(items, want, sock=lambda s: s):
    """The items of `items` whose socket (`sock(item)`) the daemon has not closed, once no more than `want` are
    left or e2e.NEVER has passed: the daemon closes those beyond an address's share as it accepts them, which a
    loaded machine may do late."""
    left = list(items)

    def settled():
        left[:] = [i for i in left if not closed_by_peer(sock(i), 0.05)]
        return len(left) <= want

    eventually(settled)
    return left


def read_request(t):
    """Read holding register 200 (one register) as transaction t: 11 bytes of reply."""
    return struct.pack(">HHHBBHH", t & 0xFFFF, 0, 6, 1, 0x03, 200, 1)


def modbus_served(source="127.0.0.1", t=7):
    """A client from `source` is answered at once."""
    try:
        with connect(MODBUS, source, timeout=5) as s:
            s.sendall(read_request(t))
            r = s.recv(64)
            return len(r) == 11 and r[:2] == struct.pack(">H", t)
    except OSError:
        return False




def wait_modbus(d, timeout=60):
    check(eventually(lambda: d.proc.poll() is not None or modbus_served(), timeout), f"3050 not served:\n{d.output()}")
    check(d.proc.poll() is None, f"the daemon ended:\n{d.output()}")


def stop_reading(socks):
    """Sends requests of 125 registers (259 bytes of reply each) on every socket of `socks` without reading a
    reply, until the daemon takes no more on any of them: their replies wait for these peers."""
    for s in socks:
        s.setblocking(False)
    batch = struct.pack(">HHHBBHH", 1, 0, 6, 1, 0x03, 0, 125) * 100
    sent = [0] * len(socks)
    left = [b""] * len(socks)  # the rest of a batch the socket took in part: frames stay whole
    idle_since = time.monotonic()
    while time.monotonic() - idle_since < 1.0:
        took = False
        for k, s in enumerate(socks):
            try:
                n = s.send(left[k] or batch)
                left[k] = (left[k] or batch)[n:]
                sent[k] += n
                took = took or n > 0
            except BlockingIOError:
                pass
            except OSError as e:
                raise Failed(f"peer {k} closed after {sent[k]} bytes of requests: {e}")
        if took:
            idle_since = time.monotonic()
        else:
            time.sleep(0.05)
    for s in socks:
        s.setblocking(True)
    check(min(sent) > 100 * 12, f"only {min(sent)} bytes of requests taken by one of the peers")


def case_modbus_stuck_readers(root):
    """Peers that send requests and never read their replies (from two addresses, up to each one's share, so
    they fill 3050) are closed once their replies have not moved for the idle time (2 minutes), and the port
    serves again; meanwhile a third address is refused, as the port is full."""
    d = start(root)
    stuck = []
    try:
        wait_modbus(d)
        # The probes' places are free again once the daemon has closed its ends of their connections.
        check(eventually(lambda: tcp_sockets(MODBUS, "01") + tcp_sockets(MODBUS, "08") == 0),
              f"the daemon still holds the probes' connections on {MODBUS}")
        for source in ("127.0.0.2", "127.0.0.4"):
            for _ in range(MODBUS_CAP // 2):
                stuck.append(connect(MODBUS, source, rcvbuf=4096))
        filling = time.monotonic()  # no reply can have waited for a peer before this
        try:
            stop_reading(stuck)
        except Failed as e:
            raise Failed(f"{e}:\n{d.output()[-3000:]}")
        t0 = time.monotonic()
        check(not modbus_served("127.0.0.3"), "a client got in while 64 stuck peers held 3050")
        check(eventually(lambda: modbus_served("127.0.0.3"), MODBUS_IDLE + e2e.NEVER),
              f"3050 still refused {time.monotonic() - t0:.0f} s after its peers stopped reading:\n{d.output()[-3000:]}")
        waited = time.monotonic() - t0
        check(time.monotonic() - filling > MODBUS_IDLE - 5,
              f"the stuck peers were closed {time.monotonic() - filling:.0f} s after they began, before the idle time")
        # Each is closed the idle time after its own reply began to wait, within the time the filling took and
        # the daemon's lag behind the requests queued to it (on a busy machine a reply can begin to wait long after
        # its peer stopped reading: up to another idle time): the daemon's ends of their connections are gone.
        check(eventually(lambda: tcp_sockets(MODBUS, "01") == 0, (t0 - filling) + MODBUS_IDLE + e2e.NEVER),
              f"the daemon still holds {tcp_sockets(MODBUS, '01')} connections on {MODBUS}")
        print(f"stuck peers closed {waited:.0f} s after the last stopped reading, "
              f"{time.monotonic() - filling:.0f} s after the first began")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        for s in stuck:
            s.close()
        d.kill()


def case_modbus_edges(root):
    """Clients that close normally (FIN) right after a request, more of them than 3050 has places, leave no
    place held; and one address holds at most half the places, so another address gets in."""
    d = start(root)
    held = []
    try:
        wait_modbus(d)
        write = struct.pack(">HHHBBHHBHH", 1, 0, 11, 1, 0x10, 1010, 2, 4, 7, 8)  # signals 1010 and 1011
        refused = 0
        for i in range(3 * MODBUS_CAP):
            with connect(MODBUS) as s:
                try:
                    s.sendall(read_request(i) if i % 2 else write)
                    s.shutdown(socket.SHUT_WR)  # the end of the input while the call is served
                except OSError as e:  # closed at once: the daemon still held this address's share
                    if e.errno not in (errno.ENOTCONN, errno.ECONNRESET, errno.EPIPE):
                        raise
                    refused += 1
        print(f"{refused} of {3 * MODBUS_CAP} quick clients refused")
        # Whether refused or served, none of them keeps a place: the daemon's ends of their connections go.
        check(eventually(lambda: tcp_sockets(MODBUS, "01") + tcp_sockets(MODBUS, "08") == 0, e2e.NEVER),
              f"the daemon still holds {tcp_sockets(MODBUS, '01')} open and {tcp_sockets(MODBUS, '08')} "
              f"half-closed connections on {MODBUS}")
        check(eventually(modbus_served, e2e.NEVER), "3050 no longer serves after clients closed mid-call")
        # One address takes every place it can: half of them; the rest of its connections are closed at once.
        for _ in range(MODBUS_CAP):
            held.append(connect(MODBUS, "127.0.0.2"))
        kept = still_open(held, MODBUS_CAP // 2)
        check(len(kept) == MODBUS_CAP // 2, f"127.0.0.2 holds {len(kept)} of {MODBUS_CAP} places")
        check(eventually(lambda: modbus_served("127.0.0.3"), e2e.NEVER),
              "127.0.0.3 refused while 127.0.0.2 held its share")
        for s in kept[:4]:  # the places held still serve (however long a busy machine takes to answer)
            s.settimeout(e2e.NEVER)
            s.sendall(read_request(9))
            check(len(s.recv(64)) == 11, "a held connection got no reply")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        for s in held:
            s.close()
        d.kill()


class Peer:
    """A Lua port client from a given address; `output` waits for text."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = connect(port, source)
        self.data = b""

    def output(self, what, timeout=e2e.NEVER):
        end = time.monotonic() + timeout
        while what.encode() not in self.data:
            left = end - time.monotonic()
            if left <= 0:
                raise Failed(f"no {what!r} within {timeout} s; got {self.data[-500:]!r}")
            self.sock.settimeout(left)
            try:
                b = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                b = b""
            if not b:
                raise Failed(f"closed before {what!r}; got {self.data[-500:]!r}")
            self.data += b

    def close(self):
        self.sock.close()


def lua_served(port, what, source="127.0.0.1", timeout=5):
    """A client from `source` on `port` gets a program's output within `timeout` seconds."""
    p = Peer(port, source)
    try:
        p.sock.sendall(f'print("{what}")'.encode())
        p.output(f"{what}\t\n", timeout)
    finally:
        p.close()


def lua_served_eventually(port, what):
    """lua_served, tried again while the port refuses the client or serves it late, for e2e.NEVER at most; the
    seconds it took."""
    t = time.monotonic()
    while True:
        try:
            lua_served(port, what)
            return time.monotonic() - t
        except Failed:
            if time.monotonic() - t > e2e.NEVER:
                raise
            time.sleep(0.1)


IDLE_AFTER_EOF = 10  # s: how long 5180 keeps a client after its end of stream (the idle line says "idle for 10 s")


def case_lua_quick_cycles(root):
    """Quick connect/close cycles, more than each Lua port has places: the single-VM port serves the next client
    as soon as it has read the closed connections' ends of stream (they give their places to it), the multi-VM
    port once a closed connection's Lua state is built and closed; neither waits for an idle time (10 s after
    the end of stream on 5180, 5 min on 3010). How long that took depends on the machine's load: what is checked
    is that no place was freed by an idle time, as the daemon's log says. On 5180 that is decided only when the
    cycles and the next client's service took less than its idle time: past it, the closed clients that no new one
    needed are rightly let go by it, and on a machine loaded enough the next client may come after them."""
    d = start(root)
    try:
        for port in (SINGLE, MUL):
            began = time.monotonic()
            for _ in range(2 * SINGLE_CAP):
                with connect(port):
                    pass
            waited = lua_served_eventually(port, f"after cycles on {port}")
            took = time.monotonic() - began
            print(f"{port} served {waited:.2f} s after {2 * SINGLE_CAP} connect/close cycles ({took:.2f} s in all)")
            if port == SINGLE:
                idle = [line for line in d.output().splitlines() if f"lua client idle for {IDLE_AFTER_EOF} s" in line]
                if took < IDLE_AFTER_EOF:
                    check(not idle, "places were freed by the idle time, not by the closed clients:\n" +
                          "\n".join(idle[:5]))
                else:
                    print(f"past 5180's idle time: its {len(idle)} idle closure(s) decide nothing")
        idle = [line for line in d.output().splitlines()
                if "lua client idle for" in line and f"idle for {IDLE_AFTER_EOF} s" not in line]
        check(not idle, "places were freed by the idle time, not by the closed clients:\n" + "\n".join(idle[:5]))
        serves_all(d, "after quick cycles")
    finally:
        d.kill()


def case_lua_fin_mid_call(root):
    """Clients that close normally (FIN) while their program runs, more of them than the port has places: the
    programs run on, and the port serves the next client once they have ended."""
    d = start(root)
    try:
        # Single-VM programs run one after the other on the shared state: short ones, more than the places;
        # multi-VM ones in parallel, each holding its place until it ends: fewer.
        for port, count, nap in ((SINGLE, SINGLE_CAP + 4, 200), (MUL, MUL_CAP // 2, 1500)):
            for k in range(count):
                p = Peer(port, f"127.0.0.{2 + k % 4}")
                p.sock.sendall(f"program_begin({k + 1})\nprint('start {k}') sleep({nap}) print('end {k}')\n"
                               "program_end".encode())
                p.output(f"start {k}\t\n")
                p.close()  # FIN: everything that came has been read
            # Served once the programs have ended.
            lua_served_eventually(port, f"after FIN mid-call on {port}")
        serves_all(d, "after clients closed mid-call")
    finally:
        d.kill()


def case_lua_share(root):
    """One address holds at most half the places of 5180 and of 3010; another address gets in."""
    d = start(root)
    held = []
    try:
        for port, cap in ((SINGLE, SINGLE_CAP), (MUL, MUL_CAP)):
            mine = [Peer(port, "127.0.0.2") for _ in range(cap)]
            held += mine
            kept = still_open(mine, cap // 2, lambda p: p.sock)
            check(len(kept) == cap // 2, f"127.0.0.2 holds {len(kept)} of {cap} places on {port}")
            lua_served(port, f"from another address on {port}", "127.0.0.3", timeout=e2e.NEVER)
            kept[0].sock.sendall(f'print("held {port}")'.encode())
            kept[0].output(f"held {port}\t\n")
        serves_all(d, "with shares held")
    finally:
        for p in held:
            p.close()
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-edge-e2e-"))
