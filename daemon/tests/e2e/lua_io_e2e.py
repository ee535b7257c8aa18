"""End-to-end cases of the Lua IO and device libraries: programs sent to orvikd's single-VM Lua port (5180) in
simulation-only mode, using `serial` over a pseudo-terminal pair, `modbus` against a loopback Modbus TCP server
(python3-pymodbus), and every other IO library once. Usage: lua_io_e2e.py <case>; exit status as e2e.py."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import check, needs_root  # noqa: E402
from io_e2e import ModbusServer, read_master, result  # noqa: E402
from lua_e2e import SINGLE, Client, start  # noqa: E402


def program(client, code, done, timeout=30):
    """Sends `code` as one framed program and waits for the text `done` in the output."""
    client.send("program_begin(1)\n" + code + "\nprogram_end")
    return client.wait(done, timeout)


def case_lua_io_libs(root):
    d = start(root)
    try:
        a = Client(SINGLE)
        time.sleep(0.3)
        text = program(a, r"""
disable_auto_sync()
local out = {}
local function put(...) for i = 1, select("#", ...) do out[#out + 1] = tostring((select(i, ...))) end end
put(get_di(0), get_ai(0), wait_di(0, 0, "=="), set_do(0, 1), set_ao(0, 1.5), get_extra_di(0), get_tcp_dio(0))
put(type(set_led(1, 1, {0, 1})), type(set_voice(1, 1)), type(set_fan(2)))
put(get_claw_aio("force") >= 0, pcall(set_claw, "x", 1))
put(set_signal(9, 41), add_signal(9, 1), get_signal(9), wait_signal(9, 42, ">="), set_signals(254, {1, 2, 3}))
put(alert("hello from lua"))
set_auto("INIT_CLAW", true) put(get_auto(2))
put(type(serial.open), type(modbus.new_tcp))
print("libs:" .. table.concat(out, ","))""", "libs:")
        line = text[text.index("libs:"):].splitlines()[0].rstrip("\t")
        expect = ("libs:0,0.0,true,true,true,0,0,boolean,boolean,boolean,true,false,"
                  "bad argument #1: error converting Lua string to f64 (expected number or string coercible to number),"
                  "true,42,42,true,false,true,true,function,function")
        check(line == expect, f"got {line!r}")
        # What the program set is what the other front ends see.
        check(result("get_do", {"args": {"pin": 0}}).get("value", 0) == 1, "output 0 over JSON-RPC")
        check(result("get_signal", {"args": {"key": 9}}).get("value") == 42, "signal 9 over JSON-RPC")
        check(result("get_auto", {"args": {"name": "INIT_CLAW"}}) == {"value": True}, "auto switch over JSON-RPC")
        # Argument errors end the program with the conversion's text; the server goes on.
        program(a, "set_do(0, 256)", "bad argument #2: error converting Lua integer to u8 (out of range)")
        program(a, "print('still ' .. get_signal(9))", "still 42")
    finally:
        d.kill()


def case_lua_modbus(root):
    d = start(root)
    server = ModbusServer(1502)
    try:
        a = Client(SINGLE)
        time.sleep(0.3)
        text = program(a, r"""
local m = modbus.new_tcp("127.0.0.1", 1502)
m:set_slave(1) m:set_timeout(1000) m:set_retry(1)
m:write_single_register(10, 4464) m:write_multiple_registers(11, {1, 65535})
m:write_single_coil(3, true) m:write_multiple_coils(4, {true, false, true})
local function join(t) for k, v in ipairs(t) do t[k] = tostring(v) end return table.concat(t, " ") end
print("regs:" .. join(m:read_holding_registers(10, 3)) .. "|" .. join(m:read_input_registers(5, 2)) .. "|"
      .. join(m:read_coils(3, 4)) .. "|" .. join(m:read_discrete_inputs(0, 4)))
local ok, e = pcall(modbus.new_tcp, "localhost", 1502)
print("bad:" .. tostring(e))""", "bad:")
        line = text[text.index("regs:"):].splitlines()[0].rstrip("\t")
        check(line == "regs:4464 1 65535|105 106|true true false true|false true false true", f"got {line!r}")
        check("bad:failed to parse ip" in text, f"host name: {text!r}")
        check(server.values(3, 10, 3) == [4464, 1, 65535], f"server holds {server.values(3, 10, 3)}")
        check(server.values(1, 3, 4) == [True, True, False, True], f"server coils {server.values(1, 3, 4)}")
        # The server gone: the request raises the I/O error's text; the program catches it.
        server.stop()
        text = program(a, r"""
local m = modbus.new_tcp("127.0.0.1", 1502)
m:set_timeout(300)
local ok, e = pcall(m.read_coils, m, 0, 1)
print("gone:" .. tostring(ok) .. ":" .. tostring(e))""", "gone:")
        check("gone:false:" in text, f"server gone: {text!r}")
    finally:
        d.kill()


def case_lua_serial(root):
    needs_root()  # the bind mount below
    if os.environ.get("ORVIK_E2E_MNTNS") != "1":
        # As io_e2e.py's serial case: the pseudo-terminal is bind-mounted into the data root's /dev, in a mount
        # namespace of its own.
        env = dict(os.environ, ORVIK_E2E_MNTNS="1")
        p = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, os.path.abspath(__file__),
                            "lua_serial"], env=env)
        if p.returncode == 77:
            sys.exit(77)
        check(p.returncode == 0, f"the case in its mount namespace ended with {p.returncode}")
        return
    master, slave = os.openpty()
    os.makedirs(os.path.join(root, "dev"), exist_ok=True)
    node = os.path.join(root, "dev/ttyE2E")
    open(node, "w").close()
    subprocess.run(["mount", "--bind", os.ttyname(slave), node], check=True)
    d = start(root)
    try:
        a = Client(SINGLE)
        time.sleep(0.3)
        program(a, r"""
local p = serial.open("/dev/ttyE2E")
p:set_baud_rate(9600) p:set_parity("Even") p:set_timeout(3000)
p:write({65, 0, 66})
print("wrote " .. p.path)
local r = p:read(5)
print("read:" .. table.concat(r, " "))
p:set_timeout(200)
local ok, e = pcall(p.read, p)
print("silent:" .. tostring(e))
local q = serial.open("/dev/ttyE2E")
print("same:" .. q.path)""", "wrote /dev/ttyE2E")
        got = read_master(master, 3)
        check(got == b"A\x00B", f"the other end got {got!r}")
        os.write(master, b"xyz")
        text = a.wait("same:")
        check("read:120 121 122" in text, f"read: {text!r}")
        check("silent:timed out" in text, f"silent port: {text!r}")
        check("same:/dev/ttyE2E" in text, f"second open: {text!r}")
        # The port opened by the program is the pooled one the JSON-RPC serial area uses.
        os.write(master, b"Q")
        reads = []
        port = {"args": {"device": "/dev/ttyE2E", "len": 4}}
        check(e2e.eventually(lambda: reads.append(result("read_serial", port)) or reads[-1] != {"data": []})
              and reads[-1] == {"data": [81]}, f"shared port: {reads[-1:]}")
        text = program(a, "local ok, e = pcall(serial.open, '/dev/no-such-port') print('missing:' .. e)", "missing:")
        check('missing:Os { code: 2, kind: NotFound, message: "No such file or directory" }' in text, text)
    finally:
        d.kill()
        os.close(master)
        os.close(slave)
        subprocess.run(["umount", node])


def main():
    return e2e.main(globals(), prefix="orvikd-lua-io-e2e-")


if __name__ == "__main__":
    sys.exit(main())
