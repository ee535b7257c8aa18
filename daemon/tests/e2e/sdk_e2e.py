"""End-to-end cases of the client library: a stock lua5.4 interpreter loads the built module orvik_sdk.so and
drives orvikd (simulation-only mode, JSON-RPC WebSocket port 3030) under a temporary data root.
Usage: sdk_e2e.py <case>. The module's directory is in ORVIK_SDK_DIR. Exit status 0: passed, 77: skipped."""
import http.server
import os
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, Failed, check, needs_root, wait_served  # noqa: E402


def lua_env():
    """The interpreter's environment: the module on its C path and, for a module built with sanitizers, their
    runtimes loaded first (ORVIK_SDK_PRELOAD; the daemon and the other processes go without)."""
    env = dict(os.environ, LUA_CPATH_5_4=os.path.join(os.environ["ORVIK_SDK_DIR"], "?.so") + ";;")
    if os.environ.get("ORVIK_SDK_PRELOAD"):
        env["LD_PRELOAD"] = os.environ["ORVIK_SDK_PRELOAD"]
    return env


def lua(root, code, timeout=120):
    """Runs `code` in lua5.4 with the module on its C path; (exit status, output)."""
    path = os.path.join(root, "script.lua")
    with open(path, "w") as f:
        f.write(code)
    p = subprocess.run([shutil.which("lua5.4") or "lua5.4", path], env=lua_env(), capture_output=True, text=True,
                       timeout=timeout)
    return p.returncode, p.stdout + p.stderr


def start(root):
    needs_root()
    if shutil.which("lua5.4") is None:
        print("lua5.4 is missing")
        sys.exit(77)
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = Daemon(root, ["-s"], realtime=False)
    wait_served(d, 3020)
    return d


ROBOT = r"""
local sdk = require("orvik_sdk")
assert(sdk.version() == "0.2.23")
local robot = sdk.connect("127.0.0.1", true)
print("connected", robot:is_connected())
-- Discovery with no listening time returns at once: nothing is announced here (where the namespace has no
-- multicast route, browsing cannot start and the browser's error is raised instead).
local t0 = sdk.timestamp()
local ok, found = pcall(sdk.discover_devices, 0)
print("discover", ok and #found or found, select(2, pcall(sdk.discover_devices, -1)) ~= nil, sdk.timestamp() - t0 < 1000)

-- Power on and wait for the arm to become idle.
robot:start_sys()
local deadline = sdk.timestamp() + 30000
while robot:get_robot_state() ~= "IDLE" do
  assert(sdk.timestamp() < deadline, "the arm did not become idle: " .. robot:get_robot_state())
  sdk.sleep_ms(100)
end
print("state", robot:get_robot_state())

-- A joint move of the first joint by 0.2 rad, waited for.
local kin = robot:get_kin_data()
local target = {}
for i, v in ipairs(kin.actual_joint_pose) do target[i] = v end
target[1] = target[1] + 0.2
local id = robot:movej(target, 1.0, 1.0)
print("move id", math.type(id), id > 0)
robot:wait_move(id)
local after = robot:get_kin_data().actual_joint_pose
print("moved", math.abs(after[1] - target[1]) < 1e-3)
print("motion", robot:get_motion_state(id))

-- The kinematic data as a subscription: a few samples.
local sub = robot:subscribe("kin_data", '{"interval_min": 10, "interval_max": 50}')
for k = 1, 3 do
  local item = sub:next()
  assert(item ~= nil, "the subscription ended")
  print("sample", k, item:find('"actual_joint_pose"', 1, true) ~= nil)
end
sub = nil

-- Failures keep the connection: a method the server lacks, a bad argument, a pose nested too deep.
print("unknown", select(2, pcall(robot.call, robot, "no_such_method")))
print("bad arg", select(2, pcall(robot.movej, robot, "x", 1, 1)))
local deep = {}
local t = deep
for _ = 1, 200 do t.x = {} t = t.x end
print("deep", select(2, pcall(robot.movej, robot, deep, 1, 1)))
print("generic", robot:call("get_kin_factor"))

-- Disconnect: dropping the object closes the connection.
robot = nil
collectgarbage()
collectgarbage()
print("done")
"""


def case_sdk_robot(root):
    d = start(root)
    try:
        code, out = lua(root, ROBOT)
        print(out)
        check(code == 0, f"the script failed ({code})")
        check("discover\t0\ttrue\ttrue" in out or "discover\tNo such device\ttrue\ttrue" in out,
              "discovery without a listening time")
        for want in ("connected\ttrue", "state\tIDLE", "move id\tinteger\ttrue", "moved\ttrue",
                     "motion\tFINISHED", "sample\t1\ttrue", "sample\t3\ttrue",
                     'unknown\tErrorObject { code: MethodNotFound, message: "Method not found", data: None }',
                     "bad arg\tbad argument #2 to `Robot.movej`: deserialize error: data did not match any variant of untagged enum Pose",
                     "deep\tbad argument #2 to `Robot.movej`: deserialize error: ", 'generic\t{"speed_factor":', "done"):
            check(want in out, f"missing {want!r}")
        check("recursion limit exceeded" in out or "untagged enum Pose" in out.split("deep\t")[1],
              "a pose nested too deep was not refused")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


FAILURES = r"""
local sdk = require("orvik_sdk")
-- Nothing listens on the real side's port in simulation-only mode.
print("refused", select(2, pcall(sdk.connect, "127.0.0.1", false)))
print("no ip", select(2, pcall(sdk.connect)))
print("bad url", select(2, pcall(sdk.connect, "a b", true)))
local robot = sdk.connect("127.0.0.1", true)
print("waiting", robot:is_connected())
-- The daemon goes away while the script holds its robot.
io.write("ready\n") io.flush()
local why = robot:wait_disconnect()
print("closed", why)
print("connected", robot:is_connected())
print("request", select(2, pcall(robot.get_robot_state, robot)))
"""


def case_sdk_failures(root):
    d = start(root)
    try:
        path = os.path.join(root, "fail.lua")
        with open(path, "w") as f:
            f.write(FAILURES)
        p = subprocess.Popen(["lua5.4", path], env=lua_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        for line in p.stdout:
            lines.append(line)
            if line.startswith("ready"):
                d.kill()  # the server side of the connection goes
                break
        rest, _ = p.communicate(timeout=30)
        out = "".join(lines) + rest
        print(out)
        check(p.returncode == 0, f"the script failed ({p.returncode})")
        for want in ("refused\tNetworking or low-level protocol error: Connection refused",
                     "no ip\tbad argument #1: error converting Lua nil to String (expected string or number)",
                     "bad url\tinvalid domain character", "waiting\ttrue",
                     "closed\tThe background task closed ", "; restart required", "connected\tfalse",
                     "request\tThe background task closed "):
            check(want in out, f"missing {want!r}")
        closed = [l for l in out.splitlines() if l.startswith("closed\t")][0][len("closed\t"):]
        check(f"request\t{closed}" in out, "a request after the end fails with another text")
    finally:
        d.kill()


class Redirect(http.server.BaseHTTPRequestHandler):
    """/hop/N redirects to /hop/N-1 and /hop/0 to the daemon's simulated-side JSON-RPC port."""

    def do_GET(self):
        n = int(self.path.split("/")[2].split("?")[0])
        self.send_response(307 if n % 2 else 302)
        self.send_header("Location", f"/hop/{n - 1}" if n else "ws://127.0.0.1:3030/")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


REDIRECTED = r"""
local sdk = require("orvik_sdk")
-- The address is put into the URL as it is: the redirecting server's port and path come with it.
local robot = sdk.connect("127.0.0.1:%d/hop/4?", true)
print("redirected", robot:is_connected(), robot:get_robot_state() ~= nil)
print("too many", select(2, pcall(sdk.connect, "127.0.0.1:%d/hop/5?", true)))
"""


def case_sdk_redirected(root):
    d = start(root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Redirect)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        port = server.server_address[1]
        code, out = lua(root, REDIRECTED % (port, port))
        print(out)
        check(code == 0, f"the script failed ({code})")
        for want in ("redirected\ttrue\ttrue",
                     "too many\tNetworking or low-level protocol error: More than 5 redirections"):
            check(want in out, f"missing {want!r}")
    finally:
        server.shutdown()
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-sdk-e2e-"))
