"""End-to-end cases of what one gRPC client may hold: orvikd in simulation-only mode under a temporary data root,
raw HTTP/2 clients (python3-h2) from several loopback addresses. One address holds at most half of the places of
the four gRPC ports, however quiet its streams are, and a client that closes normally in the middle of a call gives
its place back; a client dripping bytes of large messages loses its hold on the request pool; a large kinematics
batch does not hold up the other connections of its thread, nor does a connection flooding a polling stream.
Usage: grpc_holds_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, Failed, check, needs_root  # noqa: E402
from grpc_e2e import H2, frame, wait_ports  # noqa: E402

ROBOT = 5181
PRIVATE = 5182
STREAM = "/robotc.RobotController/RegisterSignals"  # bidirectional: open between items as long as the client likes
TCP = "/robotc.RobotController/CalcTcpTranslation"
SET_TCP = "/robotc.RobotController/SetTcp"  # its messages here are never complete
LARGEST = 4 * 1024 * 1024  # the largest request message
IO_DATA = "/robotc.RobotController/GetRobotIOData"  # bidirectional: one IO reply per request item
MODE = "/robotc.RobotController/GetRobotMode"


class From(H2):
    """A raw HTTP/2 client connection from loopback address `source`; `served` is False when the server closed it
    without a byte (no place left)."""

    def __init__(self, port, source):  # noqa: super().__init__ connects from 127.0.0.1, so it is not called
        import h2.config
        import h2.connection
        import h2.settings
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(e2e.NEVER)
        # A small call's request is not held back for the server's delayed acknowledgement (some 40 ms).
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.bind((source, 0))
        self.sock.connect(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True,
                                                                                 header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 8 << 20})
        self.conn.increment_flow_control_window(8 << 20)
        try:
            self.flush()
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        self.held = []
        self.served = bool(data)
        if self.served:
            self.conn.receive_data(data)
            self.flush()

    def close_normally(self):
        """GOAWAY, then the end of the client's sending (FIN), then the socket closed."""
        self.conn.close_connection()
        try:
            self.flush()
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.sock.close()

    def events(self, seconds):
        """The events that `pump` held, else those that come within `seconds` (the connection's end as None)."""
        import h2.events
        if self.held:
            got, self.held = self.held, []
            return got
        self.sock.settimeout(seconds)
        got = []
        try:
            data = self.sock.recv(65536)
            if not data:
                return [None]
            for ev in self.conn.receive_data(data):
                if isinstance(ev, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                got.append(ev)
            self.flush()
        except socket.timeout:
            pass
        finally:
            self.sock.settimeout(e2e.NEVER)
        return got


def status_of(blocks):
    """The grpc-status and grpc-message of a response's last header block."""
    last = dict(blocks[-1]) if blocks else {}
    return last.get("grpc-status"), last.get("grpc-message", "")


def small_call(c):
    """A unary call that needs no robot: the translation of no poses (an empty reply, status 0)."""
    sid = c.request(TCP, frame(b""))
    return status_of(c.response(sid)[0])


def batch(n):
    """A CalcTcpTranslation request of `n` poses (52 bytes each), framed."""
    pose = b"\x0a" + bytes([48]) + b"".join(struct.pack("<d", x) for x in (0.4, 0.0, 0.3, 0.0, 0.0, 0.0))
    return frame((b"\x0a" + bytes([len(pose)]) + pose) * n)


def start(root):
    needs_root()
    d = Daemon(root, ["-s"], realtime=False)
    wait_ports(d)
    return d


def case_grpc_holds_share(root):
    """Connections from 127.0.0.2, each with a quiet stream, fill that address's share of the four ports' places
    (half of them); the next from it is closed at once, on every port, while 127.0.0.3 is still served. One that
    closes normally (GOAWAY, FIN) in the middle of its stream gives its place back."""
    d = start(root)
    try:
        held = []
        while True:
            c = From(ROBOT, "127.0.0.2")
            if not c.served:
                break
            c.request(STREAM, end=False)
            held.append(c)
            check(len(held) <= 256, "one address holds more than half of the places")
        check(len(held) >= 4, f"only {len(held)} connections served")
        for port in (ROBOT, PRIVATE):
            check(not From(port, "127.0.0.2").served, f"a connection beyond the share was served on {port}")
        # Another machine still gets in, and is answered.
        other = From(ROBOT, "127.0.0.3")
        check(other.served, "127.0.0.3 refused while 127.0.0.2 holds its share")
        check(small_call(other) == ("0", ""), "a call from 127.0.0.3 was not answered")
        # The streams are still open: none of them was closed to make room.
        for c in held[:8]:
            check(None not in c.events(0.05), "a held connection was closed")
        # A client that leaves normally in the middle of its stream gives its place back.
        held.pop().close_normally()
        end = time.monotonic() + e2e.NEVER
        while True:
            again = From(ROBOT, "127.0.0.2")
            if again.served:
                break
            check(time.monotonic() < end, "the place of a connection closed normally was not given back")
            time.sleep(0.1)
        check(small_call(again) == ("0", ""), "the connection that took the freed place was not answered")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_grpc_holds_pool(root):
    """Six addresses each announce three request messages of the largest size and drip one byte every 5 s: the
    request pool is full, and a 1 MiB call from another address is refused (8). The drippers stay below the
    minimum rate, so they are ended (status 1 and a reset) after the rate window (30 s), long before the stall
    time would pass, and the 1 MiB call then succeeds."""
    d = start(root)
    try:
        import h2.events
        drippers = []
        for k in range(6):
            c = From(ROBOT, f"127.0.0.{10 + k}")
            check(c.served, f"dripper {k} not served")
            sids = []
            for _ in range(3):
                sid = c.request(SET_TCP, frame(b"\0" * LARGEST)[:4096], end=False)
                sids.append(sid)
            drippers.append((c, sids))
        big = batch((1 << 20) // 52)  # about 1 MiB

        def big_call():
            c = From(ROBOT, "127.0.0.3")
            check(c.served, "127.0.0.3 not served")
            sid = c.request(TCP, big)
            blocks, _ = c.response(sid)
            c.close_normally()
            return status_of(blocks)

        # Refused once the daemon has taken the drippers' announcements (a call before that finds room and ends).
        answers = []
        check(e2e.eventually(lambda: answers.append(big_call()) or answers[-1][0] == "8"),
              f"a 1 MiB call found room in a full pool: {answers[-1:]}")
        ended = {}
        started = time.monotonic()
        while len(ended) < sum(len(s) for _, s in drippers) and time.monotonic() - started < 70:
            for c, sids in drippers:
                for sid in sids:
                    if (c, sid) in ended:
                        continue
                    try:
                        c.conn.send_data(sid, b"\0")
                        c.flush()
                    except Exception:  # the stream was reset meanwhile
                        pass
                evs = c.events(0.05)
                blocks = {}
                for ev in evs:
                    if isinstance(ev, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                        blocks.setdefault(ev.stream_id, []).append(ev.headers)
                    if isinstance(ev, h2.events.StreamReset) or isinstance(ev, h2.events.StreamEnded):
                        ended.setdefault((c, ev.stream_id), None)
                for sid, b in blocks.items():
                    ended[(c, sid)] = status_of(b)
            time.sleep(5)
        took = time.monotonic() - started
        statuses = [v for v in ended.values() if v is not None]
        check(len(ended) == 18, f"{18 - len(ended)} drippers still hold the pool after {took:.0f} s")
        check(all(s[0] in ("1", "8") for s in statuses), f"unexpected statuses: {statuses}")
        check(any(s[1].startswith("Request too slow: ") for s in statuses), f"none ended for its rate: {statuses}")
        check(took < 60, f"the drippers were ended after {took:.0f} s")
        check(big_call() == ("0", ""), "the 1 MiB call was refused once the drippers were gone")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_grpc_holds_heavy(root):
    """A connection per HTTP/2 thread and one more each (so some share the thread the next connection goes to),
    then three CalcTcpTranslation calls of 79,000 poses on a new connection, then a small call on each of the
    others: every small call is answered while the batches still compute (each computes for some hundreds of
    milliseconds; a small call that shared the heavy connection's thread waited for them)."""
    d = start(root)
    try:
        import h2.events
        large = batch(79_000)
        check(len(large) <= LARGEST + 5, "the batch is larger than a request may be")
        # Each new connection goes to the thread with the fewest (the first on a tie): with two on every thread,
        # the heavy one goes to a thread that serves two small clients.
        threads = os.cpu_count() or 1
        lights = [From(ROBOT, "127.0.0.3") for _ in range(min(2 * threads, 100))]
        for c in lights:
            check(c.served, "a small client was not served")
            check(small_call(c) == ("0", ""), "a small call failed")
        heavy = From(ROBOT, "127.0.0.2")
        sids = [heavy.request(TCP, large) for _ in range(3)]
        for c in lights:
            check(small_call(c) == ("0", ""), "a small call failed")
        statuses = {}

        def collect(seconds):
            for ev in heavy.events(seconds):
                check(ev is not None, "the heavy connection was closed")
                if isinstance(ev, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                    if "grpc-status" in dict(ev.headers):
                        statuses[ev.stream_id] = status_of([ev.headers])
                elif isinstance(ev, h2.events.StreamReset):
                    statuses[ev.stream_id] = ("reset", "")

        collect(0.05)
        check(sids[-1] not in statuses, "the last batch ended before the small calls were answered: they waited for it")
        # A loaded machine with two cores computes the batches one at a time, each some seconds; a machine loaded
        # many times over (a full test run beside other builds) took more than two minutes for the three. The wait
        # stands for "never", inside the case's CTest time-out.
        end = time.monotonic() + 480
        while len(statuses) < len(sids) and time.monotonic() < end:
            collect(1.0)
        check(all(statuses.get(sid, ("none",))[0] == "0" for sid in sids), f"a batch failed: {statuses}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


FLOOD_STREAMS = 100
FLOOD_IN_FLIGHT = 32  # requests each flooding stream keeps unanswered


def flood(port, answered, failed):
    """The flooding client (a process of its own): FLOOD_STREAMS GetRobotIOData streams on one connection from
    127.0.0.2, each keeping FLOOD_IN_FLIGHT requests in flight and sending the next as each reply arrives. Counts
    the replies in `answered`; sets `failed` when the connection or a stream ends."""
    import h2.events
    try:
        c = From(port, "127.0.0.2")
        if not c.served:
            failed.value = 1
            return
        sids = [c.request(IO_DATA, end=False) for _ in range(FLOOD_STREAMS)]
        for sid in sids:
            for _ in range(FLOOD_IN_FLIGHT):
                c.conn.send_data(sid, frame(b""))
        c.flush()
        c.sock.settimeout(None)
        partial = {sid: b"" for sid in sids}
        while True:
            data = c.sock.recv(1 << 16)
            if not data:
                failed.value = 1
                return
            replies = 0
            for ev in c.conn.receive_data(data):
                if isinstance(ev, h2.events.DataReceived):
                    c.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    buf = partial[ev.stream_id] + ev.data
                    whole = 0
                    while len(buf) >= 5 and len(buf) >= 5 + struct.unpack(">I", buf[1:5])[0]:
                        buf = buf[5 + struct.unpack(">I", buf[1:5])[0]:]
                        whole += 1
                    partial[ev.stream_id] = buf
                    for _ in range(whole):
                        c.conn.send_data(ev.stream_id, frame(b""))
                    replies += whole
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    failed.value = 1
                    return
            c.flush()
            answered.value += replies
    except Exception:  # noqa: BLE001 (the daemon's end, for one: the main process reports what it sees)
        failed.value = 1


def flood_served(answered, failed, target):
    """Waits until the flood's client has `target` replies. Judged on progress, not pace: a loaded machine serves
    the flood slowly (a round of its requests took over a minute beside a full test run), but a flood that is
    served gets replies, and one that gets none for e2e.NEVER is not served."""
    last, moved = answered.value, time.monotonic()
    while answered.value < target and not failed.value:
        time.sleep(0.05)
        if answered.value != last:
            last, moved = answered.value, time.monotonic()
        check(time.monotonic() - moved < e2e.NEVER,
              f"the flood got no reply for {e2e.NEVER:.0f} s ({answered.value} of {target} replies)")
    check(not failed.value, "the flooding connection failed")


def case_grpc_turns(root):
    """A connection per HTTP/2 thread from 127.0.0.3, then one from 127.0.0.2 that floods GetRobotIOData (100
    streams, 32 requests in flight on each), which goes to the thread of the first: GetRobotMode calls, one at a
    time on each of the first connections in turn, are answered after a few of the flood's items, not after its
    backlog. Counted, not timed: the flood's replies that its client received during each call, whose median on
    each connection is bounded. While the thread served the flood's queued items before a quiet call, the call on
    its thread saw some 3,500 of them; in turns, a few."""
    d = start(root)
    flooder = None
    try:
        import multiprocessing
        threads = os.cpu_count() or 1
        lights = [From(ROBOT, "127.0.0.3") for _ in range(min(threads, 100))]
        for c in lights:
            check(c.served, "a small client was not served")
        mode = lambda c: status_of(c.response(c.request(MODE, frame(b"")))[0])  # noqa: E731
        for c in lights:
            check(mode(c) == ("0", ""), "a GetRobotMode call failed")
        fork = multiprocessing.get_context("fork")
        answered = fork.Value("Q", 0, lock=False)
        failed = fork.Value("i", 0, lock=False)
        flooder = fork.Process(target=flood, args=(ROBOT, answered, failed), daemon=True)
        flooder.start()
        # Busy: the whole first round of the flood's requests has been answered.
        began = time.monotonic()
        flood_served(answered, failed, FLOOD_STREAMS * FLOOD_IN_FLIGHT)
        print(f"the flood's first round took {time.monotonic() - began:.1f} s", flush=True)
        seen = [[] for _ in lights]  # the flood's replies during each call, per connection
        for _ in range(9):
            for i, c in enumerate(lights):
                before = answered.value
                check(mode(c) == ("0", ""), "a GetRobotMode call beside the flood failed")
                seen[i].append(answered.value - before)
        medians = [sorted(s)[len(s) // 2] for s in seen]
        # The flood is still served: a whole round of its requests is answered again.
        flood_served(answered, failed, answered.value + FLOOD_STREAMS * FLOOD_IN_FLIGHT)
        print(f"flood replies during a call, median per connection: {medians}", flush=True)
        # A quarter of the flood's requests in flight: far above a few turns, far below the backlog.
        bound = FLOOD_STREAMS * FLOOD_IN_FLIGHT // 4
        check(max(medians) <= bound, f"a call waited for {max(medians)} of the flood's items (median): {seen}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        if flooder is not None:
            flooder.kill()
            flooder.join()
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-grpc-holds-e2e-")


if __name__ == "__main__":
    sys.exit(main())
