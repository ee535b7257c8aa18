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

// A button whose call runs takes no second press until the answer, but for the stops (data-every-press): every
// press of those is sent, whatever the last one's answer. It is marked with aria-disabled, not `disabled`: the
// browser moves the focus of a button that becomes disabled to the page, so a press from the keyboard (Space on
// "Emergency stop") would go nowhere the next time.
function wireButtons() {
  document.querySelectorAll('button[data-method]').forEach((b) => {
    const everyPress = b.hasAttribute('data-every-press');
    b.addEventListener('click', async () => {
      if (!everyPress && b.getAttribute('aria-disabled') === 'true') return;
      const method = b.dataset.method;
      b.setAttribute('aria-disabled', 'true');
      try {
        const r = await rpc(method);
        showResult($('last-result'), `${method}: ${JSON.stringify(r)}`, false);
      } catch (e) {
        showResult($('last-result'), `${method}: ${e.message}`, true);
      } finally {
        b.removeAttribute('aria-disabled');
      }
    });
  });
}

// A joint value as the move form first shows it: three decimals, and 0 without a sign (the form refuses "-0").
function formValue(v) {
  const text = v.toFixed(3);
  return Number(text) === 0 ? '0.000' : text;
}

function buildJointInputs(initial, fresh) {
  const box = $('move-joints');
  const old = fresh ? [] : [...box.querySelectorAll('input')].map((i) => i.value);
  box.innerHTML = '';
  for (let i = 0; i < jointCount; ++i) {
    const label = document.createElement('label');
    label.textContent = 'J' + (i + 1) + ' ';
    const input = document.createElement('input');
    numberField(input);
    input.name = 'j' + i;
    input.id = 'move-j' + i;
    input.value = old[i] !== undefined && old[i] !== '' ? old[i] : (initial && initial[i] !== undefined ? formValue(initial[i]) : '0');
    label.appendChild(input);
    box.appendChild(label);
  }
}

// The fields of the move form are text fields that the page reads itself: a browser's number field rewrites
// what it cannot read ("0,3" became "03", "0.5.5" became "0.55") and sends that. A field is sent only when its
// text is a plain decimal number (an optional minus, digits, optionally a point and digits: "0.3", "-1.25",
// "2") with at most 15 significant digits, so the number sent is the one the field shows; the text stays as
// typed.
const PLAIN_DECIMAL = /^-?[0-9]+(\.[0-9]+)?$/;
const MAX_DIGITS = 15;  // every decimal of this many significant digits survives a double unchanged

// Makes a joint field as index.html writes the velocity and acceleration fields.
function numberField(input) {
  input.type = 'text';
  input.inputMode = 'decimal';
  input.autocomplete = 'off';
  input.spellcheck = false;
}

// The number in a field of the move form, or why there is none. An empty field is not 0.
function fieldNumber(input, name) {
  const text = input.value.trim();
  if (text === '') return { error: `${name} is empty` };
  if (!PLAIN_DECIMAL.test(text)) {
    return { error: Number.isNaN(Number(text)) ? `${name} is not a number` : `${name} is not a plain decimal number` };
  }
  const digits = text.replace(/[-.]/g, '').replace(/^0+/, '');
  const significant = text.includes('.') ? digits.replace(/0+$/, '') : digits;
  if (significant.length > MAX_DIGITS) return { error: `${name} has more than ${MAX_DIGITS} significant digits` };
  const v = Number(text);
  // -0 would leave the page as 0: the page sends no number it does not show.
  if (Object.is(v, -0)) return { error: `${name} is -0` };
  return { value: v };
}

function wireMoveForm() {
  // A field marked as refused is unmarked once it is changed; the next Move judges it again.
  $('move-form').addEventListener('input', (ev) => ev.target.setAttribute('aria-invalid', 'false'));
  $('move-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const f = ev.target;
    // Every field is read before anything is sent: one that holds no number refuses the whole move.
    const fields = [];
    for (let i = 0; i < jointCount; ++i) fields.push([f.elements['j' + i], 'J' + (i + 1)]);
    fields.push([f.elements.velocity, 'velocity'], [f.elements.acc, 'acceleration']);
    const errors = [];
    const values = fields.map(([input, name], i) => {
      const r = fieldNumber(input, name);
      // A velocity or acceleration of 0 or below limits nothing: the arm would creep at its least speed, or
      // take its full acceleration.
      if (i >= jointCount && r.error === undefined && !(r.value > 0)) r.error = `${name} is not above 0`;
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

// The server reads at most this much of an upload's body (2 MiB) and stores only the files whole within it; it
// answers with the paths it stored, in the order of the files.
const UPLOAD_LIMIT = 2 * 1024 * 1024;

// The selected files that are not among the stored paths. A file is stored under its own name, or that name with
// a time stamp (and a number) behind it when the name is taken.
function notStored(files, paths) {
  const names = paths.map((p) => p.replace(/^\/file\//, ''));
  const missing = [];
  let next = 0;
  for (const file of files) {
    const at = names.findIndex((n, i) => i >= next && (n === file.name || n.startsWith(file.name + '_')));
    if (at < 0) missing.push(file);
    else next = at + 1;
  }
  return missing;
}

const overLimit = (files) => files.reduce((sum, f) => sum + f.size, 0) > UPLOAD_LIMIT;

// Why the server did not store files of an upload, as far as the page can tell.
function whyNotStored(files) {
  return overLimit(files) ? 'the upload is over the server\'s limit of 2 MiB' : 'the server could not store it';
}

async function uploadFiles(files) {
  const form = new FormData();
  for (const file of files) form.append('file', file, file.name);
  let res;
  try {
    res = await fetch('/upload', { method: 'POST', body: form });
  } catch (e) {
    // The server may close the connection before it has read the whole body.
    throw new Error(overLimit(files) ? whyNotStored(files) : e.message);
  }
  const text = await res.text();
  if (!res.ok) {
    const reason = text.trim() && !text.trimStart().startsWith('<') ? ': ' + text.trim() : '';
    throw new Error(`refused by the server (${res.status}${res.statusText ? ' ' + res.statusText : ''})${reason}`);
  }
  let paths;
  try {
    paths = JSON.parse(text).paths;
  } catch (e) {
    throw new Error('the server\'s answer is not understood');
  }
  return Array.isArray(paths) ? paths.filter((p) => typeof p === 'string') : [];
}

function wireUpload() {
  $('upload-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const input = $('upload-input');
    if (!input.files.length) return;
    const files = [...input.files];
    const out = $('upload-result');
    showResult(out, 'uploading…', false);
    try {
      const paths = await uploadFiles(files);
      for (const p of paths) uploaded.push(p.replace(/^\/file\//, ''));  // names as stored
      input.value = '';
      const missing = notStored(files, paths);
      if (missing.length) {
        showResult(out, `upload: ${missing.map((f) => f.name).join(', ')} not stored: ${whyNotStored(files)}`, true);
      } else {
        showResult(out, 'stored ' + paths.map((p) => p.replace(/^\/file\//, '')).join(', '), false);
      }
      await refreshFiles();
    } catch (e) {
      showResult(out, 'upload: ' + e.message, true);
    }
  });
}

buildJointInputs(null, true);
wireButtons();
wireMoveForm();
wireUpload();
connect();
