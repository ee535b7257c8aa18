"""End-to-end cases of the gRPC services: orvikd in simulation-only mode under a temporary data root, its four
listeners (5181 public, 5182 private, 5184 test, 5183 OS) talked to with grpcio and with a raw HTTP/2 client
(python3-h2) for the transport's failure statuses.
Usage: grpc_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import importlib
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, Failed, check, needs_root  # noqa: E402

PORTS = {"robotc.RobotController": 5181, "robotc.RobotPrivateController": 5182, "robotc.RobotTest": 5184,
         "osserver.OsServer": 5183}
DEFS = os.path.join("proto", "defs")


def generated(root):
    """The message modules of proto/defs, generated with protoc into the data root; the service descriptors."""
    out = os.path.join(root, "py")
    os.makedirs(out)
    files = []
    for pkg in ("robotc", "osserver"):
        for name in sorted(os.listdir(os.path.join(DEFS, pkg))):
            files.append(f"{pkg}/{name}")
    subprocess.run(["protoc", f"-I{DEFS}", f"--python_out={out}", *files], check=True)
    sys.path.insert(0, out)
    services = importlib.import_module("robotc.services_pb2").DESCRIPTOR.services_by_name
    os_services = importlib.import_module("osserver.os_server_pb2").DESCRIPTOR.services_by_name
    return {**{f"robotc.{k}": v for k, v in services.items()}, **{f"osserver.{k}": v for k, v in os_services.items()}}


def wait_ports(d, timeout=60):
    end = time.monotonic() + timeout
    for port in PORTS.values():
        while True:
            check(d.proc.poll() is None, f"daemon ended:\n{d.output()}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > end:
                    raise Failed(f"port {port} not served:\n{d.output()}")
                time.sleep(0.1)


def raw(b):
    return b


def within(fn, seconds):
    """Whether fn() returns within `seconds` (it goes on in the background otherwise)."""
    import threading
    t = threading.Thread(target=fn, daemon=True)
    t.start()
    t.join(seconds)
    return not t.is_alive()


def expect_status(err, code, details=None):
    import grpc
    check(isinstance(err, grpc.RpcError), f"expected status {code}, got {err!r}")
    check(err.code().value[0] == code, f"expected status {code}, got {err.code()} {err.details()!r}")
    if details is not None:
        check((err.details() or "") == details, f"status {code}: details {err.details()!r}, expected {details!r}")


def not_yet(service, method, operation):
    return f"Method not available yet: /{service}/{method} ({operation})"


def snake(name):
    out = ""
    for i, c in enumerate(name):
        if i > 0 and c.isupper():
            p = name[i - 1]
            nxt = name[i + 1] if i + 1 < len(name) else ""
            if p.islower() or (p.isupper() and nxt.islower()):
                out += "_"
        out += c.lower()
    return out


def bad_request(desc):
    """A request of type `desc` that does not decode, and the status text the decoder gives it: its first field
    with a wire type it cannot have (an empty message: a field whose length runs past the end)."""
    from google.protobuf.descriptor import FieldDescriptor as F
    if not desc.fields:
        return b"\x0a\x05", "failed to decode Protobuf message: buffer underflow"
    f = desc.fields[0]
    thirty_two = (F.TYPE_FLOAT, F.TYPE_FIXED32, F.TYPE_SFIXED32)
    wire, filler, name = (1, b"\0" * 8, "SixtyFourBit") if f.type in thirty_two else (5, b"\0" * 4, "ThirtyTwoBit")
    return varint(f.number << 3 | wire) + filler, f"failed to decode Protobuf message: {desc.name}.{f.name}: invalid wire type: {name}"


def case_grpc_kinds(root):
    """Every method path of the four services routes to its method, for each call kind: a request (or request
    item) that does not decode as that method's request type gets the decoder's status naming that type and
    field, before any operation runs."""
    needs_root()
    import grpc
    services = generated(root)
    d = Daemon(root, ["-s"], realtime=False)
    try:
        wait_ports(d)
        total = 0
        for full, desc in services.items():
            with grpc.insecure_channel(f"127.0.0.1:{PORTS[full]}") as ch:
                for m in desc.methods:
                    path = f"/{full}/{m.name}"
                    body, text = bad_request(m.input_type)
                    try:
                        if m.client_streaming and m.server_streaming:
                            list(ch.stream_stream(path, raw, raw)(iter([body]), timeout=10))
                            # A bidirectional operation may end its reply stream plainly when its requests fail.
                        elif m.client_streaming:
                            ch.stream_unary(path, raw, raw)(iter([body]), timeout=10)
                            raise Failed(f"{path}: answered")
                        elif m.server_streaming:
                            list(ch.unary_stream(path, raw, raw)(body, timeout=10))
                            raise Failed(f"{path}: answered")
                        else:
                            ch.unary_unary(path, raw, raw)(body, timeout=10)
                            raise Failed(f"{path}: answered")
                    except grpc.RpcError as e:
                        expect_status(e, 13)
                        check(e.details().startswith(text), f"{path}: {e.details()!r}, expected {text!r}")
                    total += 1
        check(total == 194, f"{total} methods")

        with grpc.insecure_channel("127.0.0.1:5181") as ch:
            # Unary: a field with the wrong wire type.
            try:
                ch.unary_unary("/robotc.RobotController/MoveJ", raw, raw)(b"\x18\x01", timeout=10)
                raise Failed("a bad MoveJ answered")
            except grpc.RpcError as e:
                expect_status(e, 13, "failed to decode Protobuf message: MoveJRequest.acceleration: invalid wire "
                                     "type: Varint (expected SixtyFourBit)")
            # Bidirectional: one reply item per request item, then the plain end.
            items = list(ch.stream_stream("/robotc.RobotController/GetRobotIOData", raw, raw)(iter([b""] * 3), timeout=10))
            check(len(items) == 3, f"{len(items)} IO items")
            # A path the service does not have, and a public path on the private listener.
            for port, path in ((5181, "/robotc.RobotController/movej"), (5182, "/robotc.RobotController/MoveJ")):
                with grpc.insecure_channel(f"127.0.0.1:{port}") as other:
                    try:
                        other.unary_unary(path, raw, raw)(b"", timeout=10)
                        raise Failed(f"{path} answered")
                    except grpc.RpcError as e:
                        expect_status(e, 12, "")
        # Server streaming on the OS listener with a malformed request.
        with grpc.insecure_channel("127.0.0.1:5183") as ch:
            try:
                list(ch.unary_stream("/osserver.OsServer/getRingData", raw, raw)(b"\x09" + b"\0" * 8, timeout=10))
                raise Failed("a bad getRingData answered")
            except grpc.RpcError as e:
                expect_status(e, 13, "failed to decode Protobuf message: Req.req: invalid wire type: SixtyFourBit (expected Varint)")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


class H2:
    """A raw HTTP/2 client connection (h2c with prior knowledge)."""

    def __init__(self, port):
        import h2.config
        import h2.connection
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=e2e.NEVER)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True,
                                                                                 header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 8 << 20})
        self.conn.increment_flow_control_window(8 << 20)
        self.flush()
        self.held = []  # the events `pump` read that were not the ones it waited for

    def flush(self):
        self.sock.sendall(self.conn.data_to_send())

    def request(self, path, body=None, extra=(), end=True):
        sid = self.conn.get_next_available_stream_id()
        headers = [(":method", "POST"), (":scheme", "http"), (":path", path), (":authority", "localhost"),
                   ("content-type", "application/grpc"), ("te", "trailers"), *extra]
        self.conn.send_headers(sid, headers, end_stream=body is None and end)
        self.flush()
        if body is not None:
            self.send_body(sid, body, end)
        return sid

    def send_body(self, sid, body, end=True):
        import h2.events  # noqa: F401
        off = 0
        while off < len(body):
            n = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size, len(body) - off)
            if n == 0:
                self.pump(None)
                continue
            self.conn.send_data(sid, body[off:off + n])
            off += n
            self.flush()
        if end:
            self.conn.end_stream(sid)
            self.flush()

    def pump(self, sid, until_end=False):
        """Reads one batch of events; with `until_end`, until stream `sid` has ended. The events of `sid`; the others
        are kept in `held` (another stream may end while this one is sent or read)."""
        import h2.events
        got = []
        while True:
            data = self.sock.recv(65536)
            check(data, "connection closed")
            for ev in self.conn.receive_data(data):
                if isinstance(ev, h2.events.DataReceived):
                    self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                (got if getattr(ev, "stream_id", None) == sid else self.held).append(ev)
            self.flush()
            if not until_end or any(isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) for e in got):
                return got

    def response(self, sid):
        """(header blocks, body bytes) of stream `sid`, read to its end."""
        import h2.events
        blocks, body = [], b""
        for ev in self.pump(sid, until_end=True):
            if isinstance(ev, (h2.events.ResponseReceived, h2.events.TrailersReceived)):
                blocks.append([(k, v) for k, v in ev.headers])
            elif isinstance(ev, h2.events.DataReceived):
                body += ev.data
            elif isinstance(ev, h2.events.StreamReset):
                raise Failed(f"stream {sid} reset: {ev.error_code}")
        return blocks, body


def varint(n):
    out = b""
    while n >= 0x80:
        out += bytes([0x80 | (n & 0x7f)])
        n >>= 7
    return out + bytes([n])


def frame(body):
    return struct.pack(">BI", 0, len(body)) + body


def case_grpc_failures(root):
    """The transport's failure statuses, seen on the wire: trailers-only responses with the exact texts."""
    needs_root()
    d = Daemon(root, ["-s"], realtime=False)
    try:
        wait_ports(d)
        c = H2(5181)
        only = lambda blocks: check(len(blocks) == 1, f"not trailers-only: {blocks}")  # noqa: E731

        # An unknown path: the unimplemented response, exactly these headers and nothing else.
        blocks, body = c.response(c.request("/robotc.RobotController/NoSuchMethod", frame(b"")))
        check(blocks == [[(":status", "200"), ("grpc-status", "12"), ("content-type", "application/grpc")]] and
              body == b"", f"unknown path: {blocks} {body!r}")

        # An empty body.
        blocks, body = c.response(c.request("/robotc.RobotController/GetRobotMode", b""))
        only(blocks)
        h = dict(blocks[0])
        check(h.get("grpc-status") == "13" and h.get("grpc-message") == "Missing request message." and body == b"",
              f"empty body: {blocks}")

        # A message one byte over the limit: refused from its length, before its bytes are read.
        sid = c.request("/robotc.RobotController/SetTcp", struct.pack(">BI", 0, 4194305) + b"\0" * 1000, end=False)
        blocks, _ = c.response(sid)
        h = dict(blocks[0])
        check(h.get("grpc-status") == "11" and h.get("grpc-message") ==
              "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes",
              f"too long: {blocks}")
        # Exactly the limit is read and decoded (an undeclared field as filler): an empty TCP, set.
        size = 4194304 - 1 - 4  # key, a 4-byte length, the bytes: one undeclared field (tag 15)
        filler = b"\x7a" + varint(size) + b"\0" * size
        check(len(filler) == 4194304, str(len(filler)))
        blocks, _ = c.response(c.request("/robotc.RobotController/SetTcp", frame(filler)))
        h = dict(blocks[-1])
        check(h.get("grpc-status") == "0", f"a message of 4 MiB: {blocks}")

        # Compressed requests are refused, naming the only accepted encoding.
        blocks, body = c.response(c.request("/robotc.RobotController/GetRobotMode", frame(b""),
                                            extra=[("grpc-encoding", "gzip")]))
        only(blocks)
        h = dict(blocks[0])
        check(h.get("grpc-status") == "12" and h.get("grpc-accept-encoding") == "identity" and
              h.get("grpc-message") == "Content is compressed with `gzip` which isn't supported" and body == b"",
              f"gzip: {blocks}")

        # A deadline that passes while the request is still open.
        started = time.monotonic()
        sid = c.request("/robotc.RobotController/GetRobotMode", b"", extra=[("grpc-timeout", "200m")], end=False)
        blocks, _ = c.response(sid)
        h = dict(blocks[-1])
        check(h.get("grpc-status") == "1" and h.get("grpc-message") == "Timeout expired", f"timeout: {blocks}")
        check(time.monotonic() - started >= 0.19, "the deadline came early")

        # The connection serves on after all of these.
        blocks, _ = c.response(c.request("/robotc.RobotController/GetRobotMode", frame(b"")))
        check(dict(blocks[-1]).get("grpc-status") == "0", f"after the failures: {blocks}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-grpc-e2e-")


if __name__ == "__main__":
    sys.exit(main())
