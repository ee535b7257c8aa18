"""End-to-end cases of the Modbus TCP server: orvikd in simulation-only mode under a temporary data root, its
server on port 3050 driven by pymodbus as the master, and by raw sockets for the bad input.
Usage: modbus_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import math
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, Failed, check, eventually, needs_root  # noqa: E402

PORT = 3050


def master():
    try:
        from pymodbus.client import ModbusTcpClient
    except ImportError:
        print("pymodbus is missing (python3-pymodbus, python3-serial-asyncio)")
        sys.exit(77)
    return ModbusTcpClient("127.0.0.1", port=PORT, timeout=5)


def wait_port(d, timeout=60):
    end = time.monotonic() + timeout
    while True:
        check(d.proc.poll() is None, f"daemon ended:\n{d.output()}")
        try:
            socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > end:
                raise Failed(f"port {PORT} not served:\n{d.output()}")
            time.sleep(0.1)




def ok(r, what):
    check(r is not None and not r.isError(), f"{what}: {r}")
    return r


def case_modbus_tables(root):
    needs_root()
    d = Daemon(root, ["-s"])
    try:
        wait_port(d)
        c = master()
        check(c.connect(), "no connection")
        # Every served function code.
        ok(c.write_register(200, 150, slave=1), "write register")
        check(ok(c.read_holding_registers(200, 1, slave=1), "read holding").registers == [100], "velocity factor")
        ok(c.write_register(232, 0xD9AE, slave=3), "gravity z")  # any unit identifier
        check(ok(c.read_holding_registers(232, 1, slave=1), "read gravity").registers == [0xD9AE],
              "gravity z reads back as written")
        w = ok(c.write_registers(1010, [7, 8], slave=1), "write registers")
        check((w.address, w.count) == (1010, 2), f"write registers reply {w}")
        check(ok(c.read_holding_registers(1010, 2, slave=1), "read signals").registers == [7, 8], "signals")
        check(ok(c.read_coils(400, 2, slave=1), "read coils").bits[:2] == [True, False], "task coils")
        ok(c.read_discrete_inputs(500, 8, slave=1), "read discrete inputs")
        win = ok(c.read_coils(1995, 10, slave=1), "read coils past the image").bits
        check(win[5:10] == [False] * 5, f"window past 2000: {win}")
        ok(c.write_coil(500, True, slave=1), "write coil")
        check(eventually(lambda: c.read_coils(500, 1, slave=1).bits[0]), "output 0 of the control box not set")
        w = ok(c.write_coils(500, [False, True], slave=1), "write coils")
        check((w.address, w.count) == (500, 2), f"write coils reply {w}")
        check(eventually(lambda: c.read_coils(500, 2, slave=1).bits[:2] == [False, True]), "outputs 0 and 1")
        # A move through the register block: power on and enable, joint 1 to a quarter turn.
        ok(c.write_coil(100, True, slave=1), "start")
        check(eventually(lambda: c.read_coils(100, 1, slave=1).bits[0]), "joints not enabled")
        block = [0] * 12
        block[1] = 0x4000
        ok(c.write_registers(300, block, slave=1), "joint block")
        ok(c.write_registers(351, [2000, 1000], slave=1), "move parameters")
        check(ok(c.read_holding_registers(300, 12, slave=1), "joint block").registers == block, "joint block")
        ok(c.write_coil(350, True, slave=1), "movej coil")

        def joint1():
            r = c.read_input_registers(300, 2, slave=1).registers
            return (r[0] - (r[0] >> 15) * 65536 + r[1] / 65536) * 2 * math.pi

        check(eventually(lambda: abs(joint1() - math.pi / 2) < 1e-3), f"joint 1 at {joint1()}")
        # Another connection has its own block.
        other = master()
        check(other.connect(), "no second connection")
        check(ok(other.read_holding_registers(300, 12, slave=1), "other block").registers == [0] * 12,
              "the block is shared")
        other.close()
        # An unserved request closes the connection: no reply.
        from pymodbus.exceptions import ConnectionException
        try:
            r = c.mask_write_register(1, 2, 3)
            check(r is None or r.isError(), f"mask write answered: {r}")
        except ConnectionException:
            pass  # closed without a reply
        c.close()
        d.wait_line("unknown modbus req: MaskWriteRegister { address: 1, and_mask: 2, or_mask: 3 }")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def frame(pdu, protocol=0, length=None, t=1):
    return struct.pack(">HHHB", t, protocol, len(pdu) + 1 if length is None else length, 1) + pdu


def closed_without_reply(data):
    with socket.create_connection(("127.0.0.1", PORT), timeout=e2e.NEVER) as s:
        s.sendall(data)
        try:
            return s.recv(1) == b""
        except ConnectionResetError:
            return True


def case_modbus_bad_input(root):
    needs_root()
    d = Daemon(root, ["-s"])
    try:
        wait_port(d)
        read = bytes([0x03, 0x00, 0xC8, 0x00, 0x01])
        bad = [
            frame(read, protocol=1),                                   # wrong protocol id
            frame(read, length=300),                                   # length past the frame
            frame(bytes([0x10, 0, 0, 0, 2, 4, 0])),                    # byte count past the frame
            frame(bytes([0x05, 0, 0, 0x12, 0x34])),                    # coil value neither on nor off
            frame(bytes([0x03, 0, 0, 0, 126])),                        # 126 registers
            frame(bytes([0x01, 0, 0, 0x07, 0xD1])),                    # 2001 coils
            frame(bytes([0x17, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 1])),     # read/write multiple
            frame(bytes([0x2B, 0x0E, 0x01, 0x00])),                    # other function
            bytes(range(256)),                                         # garbage
        ]
        for b in bad:
            check(closed_without_reply(b), f"not closed: {b.hex()}")
        # Truncated frames, then the peer goes: nothing stays behind.
        for _ in range(50):
            with socket.create_connection(("127.0.0.1", PORT), timeout=e2e.NEVER) as s:
                s.sendall(frame(read)[:5])
        # Many connections opened and closed; the server still answers.
        before = len(os.listdir(f"/proc/{d.proc.pid}/fd"))
        for i in range(2000):
            # The places of the connections just closed are given back once the daemon has seen them go: until
            # then one more from this address is beyond its share and closed at once. Such a refusal is tried
            # again; a place held for good fails after a minute.
            refused_since = None
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", PORT), timeout=e2e.NEVER) as s:
                        if i % 4 == 0:
                            s.sendall(frame(read, t=i & 0xFFFF))
                            reply = s.recv(64)
                            if reply:
                                check(len(reply) == 11, f"reply {reply.hex()}")
                            else:
                                raise ConnectionResetError("closed without a reply")
                    break
                except (ConnectionResetError, BrokenPipeError):
                    refused_since = refused_since or time.monotonic()
                    check(time.monotonic() - refused_since < e2e.NEVER, "refused for a minute")
                    time.sleep(0.05)
        check(eventually(lambda: len(os.listdir(f"/proc/{d.proc.pid}/fd")) <= before + 2),
              f"descriptors: {before} before, {len(os.listdir(f'/proc/{d.proc.pid}/fd'))} after")
        with socket.create_connection(("127.0.0.1", PORT), timeout=e2e.NEVER) as s:
            s.sendall(frame(read, t=7))
            r = s.recv(64)
            check(r[:2] == b"\x00\x07" and len(r) == 11, f"reply {r.hex()}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-modbus-e2e-"))
