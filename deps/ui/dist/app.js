// The arm console: one WebSocket to the simulated side's JSON-RPC port on this host. Shows the robot state (with
// why the arm stopped, while it is in emergency stop) and the running motion, the joint positions (table and a
// plot of the last seconds) from the kinematic feed, sends the power, stop and joint-move commands, and lists and
// uploads user files.
'use strict';

const WS_PORT = 3030;
const HISTORY_MS = 10000;
const COLORS = ['#d62728', '#1f77b4', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];
const METHOD_NOT_FOUND = -32601;

const $ = (id) => document.getElementById(id);

// ---- JSON-RPC over one WebSocket --------------------------------------------------------------------------

let ws = null;
let nextId = 1;
const pending = new Map();  // request id -> {resolve, reject}
const subs = new Map();     // subscription id (text) -> handler of each result

class RpcError extends Error {
  constructor(e) {
    super(e.message + (e.data !== undefined ? ': ' + JSON.stringify(e.data) : ''));
    this.code = e.code;
  }
}

function rpc(method, params) {
  return new Promise((resolve, reject) => {
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      reject(new Error('not connected'));
      return;
    }
    const id = nextId++;
    pending.set(id, { resolve, reject });
    const req = { jsonrpc: '2.0', id, method };
    if (params !== undefined) req.params = params;
    ws.send(JSON.stringify(req));
  });
}

async function subscribe(method, params, onResult) {
  const id = await rpc(method, params);
  subs.set(String(id), onResult);
  return id;
}

function onMessage(msg) {
  if (Array.isArray(msg)) {
    msg.forEach(onMessage);
    return;
  }
  if (msg.id !== undefined && msg.id !== null && pending.has(msg.id)) {
    const p = pending.get(msg.id);
    pending.delete(msg.id);
    if (msg.error) p.reject(new RpcError(msg.error));
    else p.resolve(msg.result);
    return;
  }
  if (msg.method && msg.params && msg.params.subscription !== undefined) {
    const handler = subs.get(String(msg.params.subscription));
    if (handler) handler(msg.params.result);
  }
}

function connect() {
  const host = location.hostname || 'localhost';
  ws = new WebSocket(`ws://${host}:${WS_PORT}`);
  ws.onopen = () => {
    setConnected(true);
    start();
  };
  ws.onmessage = (ev) => {
    try {
      onMessage(JSON.parse(ev.data));
    } catch (e) {
      console.error('bad message', e);
    }
  };
  ws.onclose = () => {
    setConnected(false);
    for (const p of pending.values()) p.reject(new Error('connection closed'));
    pending.clear();
    subs.clear();
    setTimeout(connect, 1000);
  };
}

function setConnected(on) {
  const c = $('conn');
  c.textContent = on ? 'connected' : 'disconnected';
  c.className = 'badge ' + (on ? 'on' : 'off');
}

function showResult(el, text, isError) {
  el.textContent = text;
  el.classList.toggle('error', !!isError);
}

// ---- Robot state and joints --------------------------------------------------------------------------------

const history = [];  // {t, q}
let jointCount = 6;
let lastJoints = null;
let motionTimer = null;
let robotState = '';

// Why the arm is in emergency stop, by the reason get_estop_reason answers.
const ESTOP_TEXTS = {
  SYSTEM: 'stopped by the system',
  MANUAL: 'emergency stop requested',
  HARD_ESTOP: 'emergency stop button',
  COLLISION: 'collision detected',
  JOINT_LIMIT: 'joint limit reached',
  EXCEED: 'joint speed exceed',
  TRAJECTORY_ERROR: 'trajectory error',
  COMM_ERROR: 'communication error',
  CAN_ERROR: 'CAN bus error',
  JOINT_ERROR: 'joint error',
};

function showWhy() {
  if (robotState !== 'ESTOP') {
    $('robot-why').textContent = '';
    return;
  }
  rpc('get_estop_reason')
    .then((r) => {
      const reason = (r && r.reason) || 'NONE';
      if (robotState !== 'ESTOP') return;
      $('robot-why').textContent = reason === 'NONE' ? '' : (ESTOP_TEXTS[reason] || reason.toLowerCase());
    })
    .catch(() => {});
}

function start() {
  subscribe('sub_robot_state', [{ interval_min: 0, interval_max: 1000 }], (r) => {
    robotState = (r && r.state) || '';
    $('robot-state').textContent = robotState || '–';
    showWhy();
  }).catch((e) => showResult($('last-result'), 'sub_robot_state: ' + e.message, true));

  subscribe('sub_kin_data', [{ interval_min: 50, interval_max: 1000 }], onKinData)
    .then(() => { $('feed').textContent = 'live'; })
    .catch((e) => {
      $('feed').textContent = e.code === METHOD_NOT_FOUND ? 'not available on this server' : 'error: ' + e.message;
    });

  clearInterval(motionTimer);
  motionTimer = setInterval(() => {
    rpc('get_running_motion')
      .then((r) => { $('motion').textContent = String((r && r.id) || 0); })
      .catch(() => {});
    if (robotState === 'ESTOP') showWhy();  // the reason may follow the state by a cycle
  }, 250);

  refreshFiles();
}

function onKinData(kin) {
  const q = (kin && kin.actual_joint_pose) || [];
  if (q.length === 0) return;
  const now = performance.now();
  history.push({ t: now, q });
  while (history.length && history[0].t < now - HISTORY_MS) history.shift();
  if (q.length !== jointCount || lastJoints === null) {
    jointCount = q.length;
    buildJointInputs(q, lastJoints === null);  // the first values fill the form
  }
  lastJoints = q;
  renderJoints(q);
  drawPlot();
}

function renderJoints(q) {
  const body = $('joints').tBodies[0];
  if (body.rows.length !== q.length) {
    body.innerHTML = '';
    q.forEach((_, i) => {
      const row = body.insertRow();
      const sw = row.insertCell();
      sw.className = 'swatch';
      sw.style.background = COLORS[i % COLORS.length];
      row.insertCell().textContent = 'J' + (i + 1);
      row.insertCell().id = 'joint-' + i;
    });
  }
  q.forEach((v, i) => { $('joint-' + i).textContent = v.toFixed(4); });
}

function drawPlot() {
  const canvas = $('plot');
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height;
  ctx.clearRect(0, 0, w, h);
  if (history.length < 2) return;
  let lo = Infinity, hi = -Infinity;
  for (const s of history) for (const v of s.q) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (hi - lo < 0.2) { const mid = (hi + lo) / 2; lo = mid - 0.1; hi = mid + 0.1; }
  const pad = (hi - lo) * 0.08;
  lo -= pad; hi += pad;
  const tEnd = history[history.length - 1].t;
  const x = (t) => w - ((tEnd - t) / HISTORY_MS) * w;
  const y = (v) => h - ((v - lo) / (hi - lo)) * h;
  ctx.strokeStyle = '#e4e6ee';
  ctx.lineWidth = 1;
  for (let s = 1; s < HISTORY_MS / 1000; ++s) {
    const gx = x(tEnd - s * 1000);
    ctx.beginPath(); ctx.moveTo(gx, 0); ctx.lineTo(gx, h); ctx.stroke();
  }
  if (lo < 0 && hi > 0) {
    ctx.strokeStyle = '#b8bccb';
    ctx.beginPath(); ctx.moveTo(0, y(0)); ctx.lineTo(w, y(0)); ctx.stroke();
  }
  ctx.lineWidth = 2;
  for (let j = 0; j < jointCount; ++j) {
    ctx.strokeStyle = COLORS[j % COLORS.length];
    ctx.beginPath();
    history.forEach((s, i) => {
      const v = s.q[j] ?? 0;
      if (i === 0) ctx.moveTo(x(s.t), y(v)); else ctx.lineTo(x(s.t), y(v));
    });
    ctx.stroke();
  }
  ctx.fillStyle = '#687284';
  ctx.font = '11px sans-serif';
  ctx.fillText(hi.toFixed(2), 4, 12);
  ctx.fillText(lo.toFixed(2), 4, h - 4);
  ctx.fillText(`last ${HISTORY_MS / 1000} s`, w - 60, h - 4);
}

// ---- Commands ----------------------------------------------------------------------------------------------

function wireButtons() {
  document.querySelectorAll('button[data-method]').forEach((b) => {
    b.addEventListener('click', async () => {
      const method = b.dataset.method;
      b.disabled = true;
      try {
        const r = await rpc(method);
        showResult($('last-result'), `${method}: ${JSON.stringify(r)}`, false);
      } catch (e) {
        showResult($('last-result'), `${method}: ${e.message}`, true);
      } finally {
        b.disabled = false;
      }
    });
  });
}

function buildJointInputs(initial, fresh) {
  const box = $('move-joints');
  const old = fresh ? [] : [...box.querySelectorAll('input')].map((i) => i.value);
  box.innerHTML = '';
  for (let i = 0; i < jointCount; ++i) {
    const label = document.createElement('label');
    label.textContent = 'J' + (i + 1) + ' ';
    const input = document.createElement('input');
    input.type = 'number';
    input.step = 'any';
    input.name = 'j' + i;
    input.id = 'move-j' + i;
    input.value = old[i] !== undefined && old[i] !== '' ? old[i] : (initial && initial[i] !== undefined ? initial[i].toFixed(3) : '0');
    label.appendChild(input);
    box.appendChild(label);
  }
}

// The number in a field of the move form, or why there is none. An empty field is not 0, and a number field
// holding text the browser could not read reports an empty value with `badInput` set.
function fieldNumber(input, name) {
  const text = input.value.trim();
  if (input.validity && input.validity.badInput) return { error: `${name} is not a number` };
  if (text === '') return { error: `${name} is empty` };
  const v = Number(text);
  if (!Number.isFinite(v)) return { error: `${name} is not a number` };
  return { value: v };
}

function wireMoveForm() {
  $('move-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const f = ev.target;
    // Every field is read before anything is sent: one that holds no number refuses the whole move.
    const fields = [];
    for (let i = 0; i < jointCount; ++i) fields.push([f.elements['j' + i], 'J' + (i + 1)]);
    fields.push([f.elements.velocity, 'Velocity'], [f.elements.acc, 'Acceleration']);
    const errors = [];
    const values = fields.map(([input, name]) => {
      const r = fieldNumber(input, name);
      input.setAttribute('aria-invalid', r.error ? 'true' : 'false');
      if (r.error) errors.push(r.error);
      return r.value;
    });
    if (errors.length) {
      showResult($('move-result'), 'not sent: ' + errors.join(', '), true);
      return;
    }
    const q = values.slice(0, jointCount);
    const param = { velocity: values[jointCount], acc: values[jointCount + 1] };
    try {
      const r = await rpc('move_joint', [{ pose: { kind: 'JOINT', joint: { joint: q } }, param }]);
      showResult($('move-result'), 'motion id ' + r.id, false);
    } catch (e) {
      showResult($('move-result'), 'move_joint: ' + e.message, true);
    }
  });
}

// ---- Files -------------------------------------------------------------------------------------------------

const uploaded = [];  // paths uploaded from this page, when the server lists no files

function showFiles(names) {
  const list = $('files');
  list.innerHTML = '';
  for (const name of names) {
    const li = document.createElement('li');
    const a = document.createElement('a');
    a.href = '/file/' + encodeURIComponent(name);
    a.textContent = name;
    li.appendChild(a);
    list.appendChild(li);
  }
}

async function refreshFiles() {
  try {
    const r = await rpc('load_file_list', [{ dir: '' }]);
    const names = ((r && r.files) || []).filter((f) => !f.is_dir && !f.name.startsWith('.')).map((f) => f.name);
    names.sort();
    showFiles(names);
  } catch (e) {
    showFiles(uploaded);
  }
}

function wireUpload() {
  $('upload-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const input = $('upload-input');
    if (!input.files.length) return;
    const form = new FormData();
    for (const file of input.files) form.append('file', file, file.name);
    try {
      const res = await fetch('/upload', { method: 'POST', body: form });
      const body = await res.json();
      for (const p of body.paths || []) uploaded.push(p.replace(/^\/file\//, ''));  // names as stored
      input.value = '';
      await refreshFiles();
    } catch (e) {
      showResult($('last-result'), 'upload: ' + e.message, true);
    }
  });
}

buildJointInputs(null, true);
wireButtons();
wireMoveForm();
wireUpload();
connect();
