"""End-to-end cases of the Lua robot commands: Lua programs sent to the single-VM program server (port 5180) of
orvikd in simulation-only mode move the simulated arm and call every robot command library; the arm's path is
watched through the kinematic feed of the JSON-RPC server (get_kin_data on port 3020).
Usage: lua_motion_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import json
import math
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import check  # noqa: E402
from lua_e2e import SINGLE, Client, start  # noqa: E402

HTTP = 3020

# Powers the arm and waits until it is idle; every program below starts with it.
POWERED = """
disable_auto_sync()
if get_robot_mode() ~= 5 then
  print('start_sys', start_sys())
  local n = 0
  while get_robot_mode() ~= 5 do
    n = n + 1
    if n > 400 then error('the arm did not become idle: ' .. get_robot_mode()) end
    sleep(50)
  end
end
"""


def program(n, body):
    return f"program_begin({n})\n{POWERED}\n{body}\nprogram_end"


def numbers(text, tag):
    """The numbers printed on the line that starts with `tag`."""
    m = re.search(rf"^{re.escape(tag)}\t(.*)$", text, re.M)
    check(m is not None, f"no line {tag!r} in {text[-3000:]!r}")
    return [float(v) for v in m.group(1).split("\t") if v]


def kin_data():
    """The kinematic feed's current value (a plain HTTP request: no process per sample)."""
    import http.client
    try:
        c = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=2)
        c.request("POST", "/", json.dumps({"jsonrpc": "2.0", "id": 1, "method": "get_kin_data"}),
                  {"Content-Type": "application/json"})
        r = c.getresponse()
        body = r.read()
        c.close()
    except OSError:
        return None
    if r.status != 200:
        return None
    return json.loads(body).get("result")


def tcp_position(k):
    p = (k.get("actual_tcp_pose") or {}).get("position") or {}
    return [p.get("x", 0.0), p.get("y", 0.0), p.get("z", 0.0)]


class Sampler:
    """Samples the actual TCP position from the kinematic feed on a thread until stopped."""

    def __init__(self):
        self.points = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            k = kin_data()
            if k is not None:
                self.points.append(tcp_position(k))
            time.sleep(0.01)

    def stop(self):
        self.running = False
        self.thread.join()
        return self.points


def distance_to_segment(p, a, b):
    ab = [b[i] - a[i] for i in range(3)]
    ap = [p[i] - a[i] for i in range(3)]
    ll = sum(v * v for v in ab)
    t = 0.0 if ll == 0 else max(0.0, min(1.0, sum(ap[i] * ab[i] for i in range(3)) / ll))
    q = [a[i] + t * ab[i] for i in range(3)]
    return math.dist(p, q), t


def case_lua_motion(root):
    d = start(root)
    try:
        c = Client(SINGLE)
        time.sleep(0.3)
        # A joint move, then its wait.
        c.send(program(1, """
local id = movej({j1 = 0.3, j2 = 0.2, j3 = 0.9, j4 = 0.1, j5 = 0.5, j6 = 0}, 2, 1)
print('movej', math.type(id), wait_move(id))
local q = get_actual_joint_positions()
print('joints', q.j1, q.j2, q.j3, q.j4, q.j5, q.j6)
"""))
        text = c.wait("joints\t", 60)
        check("movej\tinteger\ttrue\t" in text, f"movej: {text[-2000:]!r}")
        q = numbers(text, "joints")
        check(all(abs(a - b) < 1e-3 for a, b in zip(q, [0.3, 0.2, 0.9, 0.1, 0.5, 0])), f"joints after movej: {q}")

        # A linear move: every sampled TCP position lies on the segment.
        c.send(program(2, """
local p = get_actual_tcp_pose()
local to = {p[1] + 0.03, p[2] - 0.02, p[3] + 0.05, p[4], p[5], p[6]}
print('line', p[1], p[2], p[3], to[1], to[2], to[3])
sleep(300)
local id = movel(to, 0.2, 0.025)
print('movel', wait_move(id))
local e = get_actual_tcp_pose()
print('line end', e[1], e[2], e[3])
"""))
        c.wait("line\t", 60)
        sampler = Sampler()
        text = c.wait("line end\t", 60)
        points = sampler.stop()
        line = numbers(text, "line")
        a, b = line[:3], line[3:]
        check(math.dist(numbers(text, "line end"), b) < 1e-3, f"movel ended at {numbers(text, 'line end')}, not {b}")
        inner = []
        for p in points:
            dist, t = distance_to_segment(p, a, b)
            check(dist < 1e-3, f"TCP {p} is {dist * 1000:.2f} mm off the line {a} -> {b}")
            if 0.05 < t < 0.95:
                inner.append(p)
        check(len(inner) >= 5, f"only {len(inner)} samples inside the move (of {len(points)})")

        # A circular move ends at its end pose, passing near the via point.
        c.send(program(3, """
local p = get_actual_tcp_pose()
local via = {p[1] + 0.03, p[2] + 0.03, p[3], p[4], p[5], p[6]}
local to = {p[1] + 0.06, p[2], p[3], p[4], p[5], p[6]}
local id = movec(via, to, 0, 0.2, 0.05)
print('movec', wait_move(id))
local e = get_actual_tcp_pose()
print('arc end', e[1] - to[1], e[2] - to[2], e[3] - to[3])
"""))
        text = c.wait("arc end\t", 60)
        check("movec\ttrue\t" in text, f"movec: {text[-2000:]!r}")
        check(all(abs(v) < 1e-3 for v in numbers(text, "arc end")), f"movec end off by {numbers(text, 'arc end')}")

        # A conditional move stopped by its condition: the arm stops short of the target.
        c.send(program(4, """
local n = 0
local from = get_actual_joint_positions().j1
local r = movej_until({j1 = -1.2, j2 = 0.2, j3 = 0.9, j4 = 0.1, j5 = 0.5, j6 = 0}, 1, 0.3, nil,
                      function() n = n + 1 return n >= 30 end)
wait_move()
local q = get_actual_joint_positions()
print('until', r, n, from, q.j1)
local all = movej_until({j1 = 0.3, j2 = 0.2, j3 = 0.9, j4 = 0.1, j5 = 0.5, j6 = 0}, 2, 1, nil, function() return false end)
print('until never', all, get_actual_joint_positions().j1)
"""))
        text = c.wait("until never\t", 90)
        m = re.search(r"^until\ttrue\t(\d+)\t(\S+)\t(\S+)\t$", text, re.M)
        check(m is not None, f"movej_until: {text[-2000:]!r}")
        check(int(m.group(1)) == 30, f"the condition ran {m.group(1)} times")
        start_j1, j1 = float(m.group(2)), float(m.group(3))
        check(-1.2 + 0.1 < j1 < start_j1 - 0.005, f"the arm did not stop between {start_j1} and -1.2: j1 = {j1}")
        m = re.search(r"^until never\ttrue\t(\S+)\t$", text, re.M)
        check(m is not None and abs(float(m.group(1)) - 0.3) < 1e-3, f"movej_until without a stop: {text[-500:]!r}")

        # A PT stream: 40 points along joint 1, each 0.05 s.
        c.send(program(5, """
local q = get_actual_joint_positions()
local ok = true
for i = 1, 40 do
  local p = {j1 = q.j1 + 0.005 * i, j2 = q.j2, j3 = q.j3, j4 = q.j4, j5 = q.j5, j6 = q.j6}
  ok = move_pt(p, 0.05) and ok
end
print('pt sent', ok, (pcall(move_pt, {j1 = 0}, 0.05)))  -- a short point raises
wait_move()
print('pt', get_actual_joint_positions().j1 - (q.j1 + 0.2))
"""))
        text = c.wait("pt\t", 60)
        check("pt sent\ttrue\tfalse\t" in text, f"move_pt: {text[-2000:]!r}")
        check(abs(numbers(text, "pt")[0]) < 1e-3, f"the stream ended {numbers(text, 'pt')[0]} rad off")

        # A stream whose points come later than the one before ends (the generator runs dry between them): every
        # point is run, and the arm ends at the last.
        c.send(program(15, """
local q = get_actual_joint_positions()
for i = 1, 10 do
  move_pt({j1 = q.j1 - 0.005 * i, j2 = q.j2, j3 = q.j3, j4 = q.j4, j5 = q.j5, j6 = q.j6}, 0.05)
  sleep(70)
end
wait_move()
print('late pt', get_actual_joint_positions().j1 - (q.j1 - 0.05))
"""))
        text = c.wait("late pt\t", 60)
        check(abs(numbers(text, "late pt")[0]) < 1e-6, f"the late stream ended {numbers(text, 'late pt')[0]} rad off")

        # A recorded trajectory, replayed from elsewhere, ends where the recording ended.
        c.send(program(6, """
print('record', start_record_trajectory(0.05))
wait_move(movej({j1 = 0.6, j2 = 0.1, j3 = 1.0, j4 = 0.1, j5 = 0.4, j6 = 0.2}, 2, 1))
sleep(200)
print('stored', end_record_trajectory('e2e_path'), end_record_trajectory('../escape'))
wait_move(movej({j1 = 0, j2 = 0, j3 = 0.8, j4 = 0, j5 = 0, j6 = 0}, 2, 1))
local id = move_trajectory('e2e_path')
print('replay', math.type(id), wait_move(id))
local q = get_actual_joint_positions()
print('replayed', q.j1 - 0.6, q.j2 - 0.1, q.j3 - 1.0, q.j6 - 0.2)
print('missing', pcall(move_trajectory, 'no_such_path'))
print('group back', math.type(movej({j1 = 0.3, j2 = 0.2, j3 = 0.9, j4 = 0.1, j5 = 0.5, j6 = 0}, 2, 1)))
"""))
        text = c.wait("group back\t", 120)
        check("record\ttrue\t" in text and "stored\ttrue\tfalse\t" in text, f"recording: {text[-2000:]!r}")
        check("replay\tinteger\ttrue\t" in text, f"replay: {text[-2000:]!r}")
        check(all(abs(v) < 2e-3 for v in numbers(text, "replayed")), f"replay ended at {numbers(text, 'replayed')}")
        check("missing\tfalse\tCmd(Ignored)\t" in text, f"missing trajectory: {text[-2000:]!r}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_lua_joint_tables(root):
    """A joint table with a missing or misspelt key raises an error naming the key and moves nothing: the arm stays
    at (0.5, 0, 1.57, 0, 1.57, 0) instead of folding the joints left out to 0 rad."""
    d = start(root)
    try:
        c = Client(SINGLE)
        time.sleep(0.3)
        start_q = [0.5, 0, 1.57, 0, 1.57, 0]
        c.send(program(1, """
wait_move(movej({j1 = 0.5, j2 = 0, j3 = 1.57, j4 = 0, j5 = 1.57, j6 = 0}, 2, 1))
local q = get_actual_joint_positions()
print('start', q.j1, q.j2, q.j3, q.j4, q.j5, q.j6)
print('misspelt', pcall(movej, {j1 = 0.6, j2 = 0, J3 = 1.57, j4 = 0, j5 = 1.57, j6 = 0}, 1, 1))
print('short', pcall(movej, {j1 = 0.5}, 1, 1))
print('point', pcall(move_pt, {j1 = 0.5, j2 = 0}, 0.1))
print('seven', pcall(movej, {j1 = 0.5, j2 = 0, j3 = 1.57, j4 = 0, j5 = 1.57, j6 = 0, j7 = 0}, 1, 1))
sleep(500)
q = get_actual_joint_positions()
print('after', q.j1, q.j2, q.j3, q.j4, q.j5, q.j6)
"""))
        text = c.wait("after\t", 60)
        check(all(abs(a - b) < 1e-3 for a, b in zip(numbers(text, "start"), start_q)), f"start: {text[-2000:]!r}")
        table = 'in the joint pose table (the robot has 6 joints, "j1" to "j6")'
        check(f'misspelt\tfalse\tmissing "j3" {table}\t' in text, f"misspelt key: {text[-2000:]!r}")
        check(f'short\tfalse\tmissing "j2" {table}\t' in text, f"short table: {text[-2000:]!r}")
        check(f'point\tfalse\tmissing "j3" {table}\t' in text, f"short point: {text[-2000:]!r}")
        check('seven\tfalse\tCustom("the target has 7 joint values, the robot has 6 joints")\t' in text,
              f"seven joints: {text[-2000:]!r}")
        after = numbers(text, "after")
        check(all(abs(a - b) < 1e-6 for a, b in zip(after, numbers(text, "start"))), f"the arm moved: {after}")

        # The program of the report, as it stands: it ends with the error and the arm stays.
        c.send(program(2, "movej({j1 = 0.6, j2 = 0, J3 = 1.57, j4 = 0, j5 = 1.57, j6 = 0}, 1, 1)\nprint('moved')"))
        c.wait(f'missing "j3" {table}', e2e.NEVER)
        time.sleep(1.0)
        check("moved" not in c.text().split(f'missing "j3" {table}')[-1], f"the program went on: {c.text()[-2000:]!r}")
        k = kin_data()
        check(k is not None, "no kinematic data")
        q = list(k["actual_joint_pose"])
        check(all(abs(a - b) < 1e-3 for a, b in zip(q, start_q)), f"joints after the program: {q}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_lua_modules(root):
    """Every robot command library on the running daemon, with the results a script sees."""
    d = start(root)
    try:
        c = Client(SINGLE)
        time.sleep(0.3)
        c.send(program(1, """
-- posture
local f = kinematics_forward({j1 = 0.3, j2 = 0.2, j3 = 0.9, j4 = 0.1, j5 = 0.5, j6 = 0})
local i = kinematics_inverse(f, {j1 = 0.3, j2 = 0.2, j3 = 0.9, j4 = 0.1, j5 = 0.5, j6 = 0})
print('kin', f.ok, i.ok, math.abs(i.j1 - 0.3) < 1e-6, math.abs(i.j3 - 0.9) < 1e-6)
local s = pose_add({0.3, 0, 0.4, 0, 0, 0}, {0, 0, 0.1, 0, 0, 0})
print('pose_add', s[1], s[2], s[3])
local t = pose_times({0.1, 0, 0, 0, 0, 0}, {0, 0.2, 0, 0, 0, 0})
local v = pose_inverse({0.1, 0.2, 0.3, 0, 0, 0})
local dl = pose_delta({0.1, 0.2, 0.3, 0, 0, 0})
print('algebra', t[1], t[2], v[1], v[2], v[3], dl.ok, dl[3])
print('manip', measure_manipulation({j1 = 0.3, j2 = 0.2, j3 = 0.9, j4 = 0.1, j5 = 0.5, j6 = 0}) > 0)
local sdk = sdk_pose({1, 2, 3, 4, 5, 6})
local back = lua_pose(sdk)
print('sdk', sdk.x, sdk.rx, back[1], back[6])
-- status
print('status', get_robot_mode(), #get_actual_joint_speeds(), #get_actual_joint_acc(), #get_target_joint_speeds(),
      #get_target_joint_acc(), #get_joint_torques(), #get_actual_joint_torques(), #get_target_joint_torques(),
      #get_joint_temperatures(), math.type(get_joint_temp(1)), get_joint_temp(99))
print('poses', #get_actual_tcp_pose(), #get_actual_flange_pose(), #get_target_tcp_pose(),
      get_target_joint_positions().j6 ~= nil)
-- arm
print('factor', set_velocity_factor(55.9), get_velocity_factor(), set_velocity_factor(100))
print('payload', set_payload(1.5, {0, 0, 0.05}), set_payload_mass(2), get_payload_mass(), get_payload().cog.z,
      set_payload_cog({x = 0, y = 0, z = 0.02}), get_payload_cog().z, set_payload(0, {0, 0, 0}))
local g = get_gravity()
print('gravity', set_gravity(g), get_gravity().z == g.z)
print('tcp', set_tcp({0, 0, 0.1, 0, 0, 0}), get_tcp()[3], set_tcp({0, 0, 0, 0, 0, 0}))
print('tcp force', set_tcp_force({force_z = -1}), get_tcp_force().torque_z ~= nil)
print('teach', teach_mode(), end_teach_mode())
-- safety
print('safety', disable_collision_detector(), enable_collision_detector(), disable_joint_limits(),
      enable_joint_limits())
-- force
print('force', set_force_kind(0), force_mode_set_damping(0.5), force_mode_set_mass(1),
      force_mode_set_force_threshold(2), force_mode_set_torque_threshold(0.2),
      force_mode_set_limit({-0.1, -0.1, -0.1, 0.1, 0.1, 0.1}, {0.1, 0.1, 0.1, 0.1, 0.1, 0.1}))
-- motion controls
print('controls', pause_move(), resume_move(), skip_move(), stop_move(), wait_move(), wait_move(0))
-- motor
print('motor', set_zero(), set_zero({true}), reset_extra_servo_params({true, true}),
      set_extra_servo_params({{acc_position_kp = 1}}))
-- system (a robot stop would cancel this program through the default handler)
on_robot_stop = function() end
print('stop_joint', stop_joint())
print('stop_sys', stop_sys())
print('start_joint', start_joint())
print('on', on())
print('start_sys', start_sys())
print('simu', pcall(function() set_simu(false) return on() end))
set_simu(true)
print('simu back', get_robot_mode() >= 0)
-- the emergency stop, and stop, which cancels the main task (this program), go last
print('off', off(), estop())
stop()
print('not reached')
"""))
        c.wait("off\t", 90)
        c.send("program_begin(2)\nprint('after stop')\nprogram_end")
        text = c.wait("after stop\t", e2e.NEVER)
        check("not reached" not in text, "stop did not end the program")
        lines = {}
        for line in text.splitlines():
            parts = line.split("\t")
            lines[parts[0]] = parts[1:-1]
        check(lines.get("kin") == ["true", "true", "true", "true"], f"kinematics: {lines.get('kin')}")
        check([float(v) for v in lines["pose_add"]] == [0.3, 0.0, 0.5], f"pose_add: {lines['pose_add']}")
        alg = lines["algebra"]
        check(abs(float(alg[0]) - 0.1) < 1e-9 and abs(float(alg[1]) - 0.2) < 1e-9, f"pose_times: {alg}")
        check([round(float(v), 9) for v in alg[2:5]] == [-0.1, -0.2, -0.3] and alg[5] == "true", f"algebra: {alg}")
        check(lines.get("manip") == ["true"], f"manipulability: {lines.get('manip')}")
        check(lines.get("sdk") == ["1", "6", "1", "6"], f"sdk forms: {lines.get('sdk')}")
        st = lines["status"]
        check(st[0] == "5" and st[1:9] == ["6"] * 8 and st[9] == "float" and float(st[10]) == 0, f"status: {st}")
        check(lines["poses"] == ["6", "6", "6", "true"], f"poses: {lines['poses']}")
        check(lines["factor"] == ["true", "55", "true"], f"factor: {lines['factor']}")
        check(lines["payload"][0:2] == ["true", "true"] and float(lines["payload"][2]) == 2
              and float(lines["payload"][3]) == 0.05 and lines["payload"][4] == "true"
              and float(lines["payload"][5]) == 0.02 and lines["payload"][6] == "true", f"payload: {lines['payload']}")
        check(lines["gravity"] == ["true", "true"], f"gravity: {lines['gravity']}")
        check(lines["tcp"][0] == "true" and float(lines["tcp"][1]) == 0.1 and lines["tcp"][2] == "true",
              f"tcp: {lines['tcp']}")
        check(lines["tcp force"] == ["true", "true"], f"tcp force: {lines['tcp force']}")
        # Whether the controller takes these in this state is its own matter: the script gets a boolean.
        flags = {"true", "false"}
        check(len(lines["teach"]) == 2 and set(lines["teach"]) <= flags, f"teach: {lines['teach']}")
        check(lines["safety"] == ["true"] * 4, f"safety: {lines['safety']}")
        check(len(lines["force"]) == 6 and set(lines["force"]) <= flags, f"force: {lines['force']}")
        check(set(lines["controls"]) <= flags and lines["controls"][4:] == ["true", "true"], f"controls: {lines['controls']}")
        check(lines["motor"] == ["false"] * 4, f"motor: {lines['motor']}")
        for name in ("stop_joint", "stop_sys", "start_joint", "on", "start_sys"):
            check(len(lines[name]) == 1 and set(lines[name]) <= flags, f"{name}: {lines[name]}")
        check(len(lines["off"]) == 2 and set(lines["off"]) <= flags, f"off: {lines['off']}")
        check(lines["simu"] == ["false", "robot side not available"], f"set_simu: {lines['simu']}")
        check(lines["simu back"] == ["true"], f"set_simu back: {lines['simu back']}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-lua-motion-e2e-"))
