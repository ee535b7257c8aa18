// The arm console: one WebSocket to the simulated side's JSON-RPC port on this host. Shows the robot state (with
// why the arm stopped, while it is in emergency stop) and the running motion (or the last one, once it ended),
// the joint positions (table and a plot of the last seconds) from the kinematic feed, sends the power, stop and
// joint-move commands, and lists and uploads user files. What it shows is marked as not live as soon as the
// daemon falls silent, exits or is gone, and what it learned from a daemon goes with the link to it.
'use strict';

const WS_PORT = 3030;
const HISTORY_MS = 10000;
const COLORS = ['#d62728', '#1f77b4', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b', '#e377c2', '#17becf'];
const METHOD_NOT_FOUND = -32601;
// The joint feed: a value at most every KIN_MIN_MS while the arm moves and at least every KIN_MAX_MS while it
// rests, so that silence shows. With no value for STALE_MS (four of the longest periods) the values shown are
// no longer the arm's: the page says so and the move form sends none of them.
const KIN_MIN_MS = 50;
const KIN_MAX_MS = 250;
const STALE_MS = 1000;
// A Stop or Emergency stop press without an answer after this long is shown as not answered.
const UNANSWERED_MS = 1000;
// How often the page asks the web server whether the daemon is exiting.
const EXIT_POLL_MS = 1000;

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

// A call whose connection closed before its answer came: it may or may not have been carried out.
class ConnectionClosed extends Error {
  constructor() {
    super('not answered: the connection closed');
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
  const socket = new WebSocket(`ws://${host}:${WS_PORT}`);
  ws = socket;
  socket.onopen = () => {
    link.open = true;
    link.exited = false;
    link.lastMessageAt = performance.now();
    render();
    pollExit();  // a new daemon, or the same one in its exit
    start();
  };
  socket.onmessage = (ev) => {
    link.lastMessageAt = performance.now();
    try {
      onMessage(JSON.parse(ev.data));
    } catch (e) {
      console.error('bad message', e);
    }
  };
  socket.onclose = () => {
    if (link.open && link.exiting) link.exited = true;
    // The hold and the motion were the daemon's at the other end: the next one may hold nothing, or hold for
    // another reason, which the page learns from its first refusal.
    Object.assign(hold, { text: '', method: '', value: null });
    Object.assign(motion, { id: null, running: false });
    link.open = false;
    link.lastKinAt = null;
    cutOff();
    for (const p of pending.values()) p.reject(new ConnectionClosed());
    pending.clear();
    subs.clear();
    render();
    setTimeout(connect, 1000);
  };
}

function showResult(el, text, isError) {
  el.textContent = text;
  el.classList.toggle('error', !!isError);
}

// ---- The link: live, silent, exiting or gone ---------------------------------------------------------------

const link = {
  open: false,          // the WebSocket is open
  lastMessageAt: null,  // performance.now() of the last message on it
  lastKinAt: null,      // ... of the last joint values (null: none on this connection)
  exiting: false,       // the web server said the daemon is exiting (and no daemon said otherwise since)
  exited: false,        // the socket closed after that
};

// Why what the page shows is not live ({badge, text}), or null when it is.
function notLive(now) {
  if (!link.open) {
    return link.exited ? { badge: 'daemon gone', text: 'the daemon is gone' }
                       : { badge: 'disconnected', text: 'not connected' };
  }
  if (link.exiting) return { badge: 'daemon exiting', text: 'the daemon is exiting' };
  const silent = now - link.lastMessageAt;
  if (silent > STALE_MS) {
    const text = `no data for ${Math.floor(silent / 1000)} s`;
    return { badge: text, text };
  }
  return null;
}

// Why the joint values shown are not the arm's now, or null when they are.
function jointsNotLive(now) {
  const why = notLive(now);
  if (why) return why.text;
  if (link.lastKinAt === null) return 'no values yet';
  const silent = now - link.lastKinAt;
  return silent > STALE_MS ? `no values for ${Math.floor(silent / 1000)} s` : null;
}

// The web server is the daemon's own: it says whether the daemon is exiting, through a stalled WebSocket too.
let exitPoll = null;
function pollExit() {
  if (exitPoll) return;
  exitPoll = fetch('/exiting', { cache: 'no-store' })
    .then((r) => (r.ok ? r.json() : null))
    .then((r) => {
      if (r && typeof r.exiting === 'boolean' && r.exiting !== link.exiting) {
        link.exiting = r.exiting;
        render();
      }
    })
    .catch(() => {})
    .finally(() => { exitPoll = null; });
}

// ---- Robot state and joints --------------------------------------------------------------------------------

const history = [];  // {t, q}
let jointCount = 6;
let lastJoints = null;
let motionTimer = null;
let robotState = '';
// The motion get_running_motion names (the one running, or the last one once it ended; 0 before the first), and
// whether get_motion_state said it runs.
const motion = { id: null, running: false };
let feedText = '–';  // the joint feed's own state: live, or why there is none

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
let estopWhy = '';

function showWhy() {
  if (robotState !== 'ESTOP') {
    estopWhy = '';
    render();
    return;
  }
  rpc('get_estop_reason')
    .then((r) => {
      const reason = (r && r.reason) || 'NONE';
      if (robotState !== 'ESTOP') return;
      estopWhy = reason === 'NONE' ? '' : (ESTOP_TEXTS[reason] || reason.toLowerCase());
      render();
    })
    .catch(() => {});
}

// Shows the model: the link, the state, the joints' liveness, the unanswered stops. Called on every change and
// by the ticker, so that silence shows without a message.
function render() {
  const now = performance.now();
  const why = notLive(now);
  const c = $('conn');
  c.textContent = why === null ? 'connected' : why.badge;
  c.className = 'badge ' + (why === null ? 'on' : 'off');
  // A state is shown only while it is live: a stalled link or a daemon on its way out would show a frozen one.
  $('robot-state').textContent = why === null ? (robotState || '–') : '–';
  $('motion-label').textContent = motion.running || !motion.id ? 'Running motion' : 'Last motion';
  $('motion').textContent = why !== null || motion.id === null ? '–' : motion.id ? String(motion.id) : 'none';
  $('robot-why').textContent = why === null ? estopWhy : why.text + (robotState ? ` (last state ${robotState})` : '');
  $('motion-hold').textContent = hold.text ? 'Every motion is held: ' + hold.text : '';
  renderHint();
  const jointsWhy = jointsNotLive(now);
  document.body.classList.toggle('stale', jointsWhy !== null);
  $('feed').textContent = jointsWhy === null || feedText !== 'live' ? feedText : 'not live: ' + jointsWhy;
  renderUnanswered(now);
}

function start() {
  subscribe('sub_robot_state', [{ interval_min: 0, interval_max: 1000 }], (r) => {
    robotState = (r && r.state) || '';
    showWhy();
  }).catch((e) => showResult($('last-result'), 'sub_robot_state: ' + e.message, true));

  subscribe('sub_kin_data', [{ interval_min: KIN_MIN_MS, interval_max: KIN_MAX_MS }], onKinData)
    .then(() => { feedText = 'live'; render(); })
    .catch((e) => {
      feedText = e.code === METHOD_NOT_FOUND ? 'not available on this server' : 'error: ' + e.message;
      render();
    });

  // One question at a time: over a stalled link they would pile up. The id get_running_motion answers stays
  // once its motion has ended: get_motion_state tells whether it still runs.
  let asking = false;
  clearInterval(motionTimer);
  motionTimer = setInterval(() => {
    if (!asking) {
      asking = true;
      rpc('get_running_motion')
        .then(async (r) => {
          const id = (r && r.id) || 0;
          if (id) endHold();  // a motion was taken: nothing holds them
          const s = id ? await rpc('get_motion_state', [{ id }]) : null;
          Object.assign(motion, { id, running: !!s && s.state === 'RUNNING' });
          render();
        })
        .catch(() => {})
        .finally(() => { asking = false; });
    }
    if (robotState === 'ESTOP') showWhy();  // the reason may follow the state by a cycle
    askHeldSetting();
  }, 250);

  refreshFiles();
}

function onKinData(kin) {
  const q = (kin && kin.actual_joint_pose) || [];
  if (q.length === 0) return;
  const now = performance.now();
  link.lastKinAt = now;
  history.push({ t: now, q });
  while (history.length && history[0].t < now - HISTORY_MS) history.shift();
  if (q.length !== jointCount) {
    jointCount = q.length;
    buildJointInputs();
  }
  lastJoints = q;
  followArm(q);
  renderJoints(q);
  drawPlot();
  render();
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

// A button whose call runs takes no second press until the answer, and looks so: it is marked with aria-disabled,
// not `disabled`, since the browser moves the focus of a button that becomes disabled to the page. The stops
// (data-every-press) are different: every press of those is sent, whatever the last one's answer, so they always
// look ready to press and are never marked, and a press from the keyboard (Space on "Emergency stop") stays on
// the button for the next one. A stop press not answered within UNANSWERED_MS is listed as not answered until its
// answer comes. Presses whose connection closes before their answers are named together, each once.
const unanswered = [];  // stop presses awaiting their answer: {method, at}
const inFlight = new Set();  // every press awaiting its answer: {method, at, cut: its connection closed}

// Says which presses the closing connection leaves unanswered, by button in the order pressed; their own
// handlers then say nothing more of them.
function cutOff() {
  if (!inFlight.size) return;
  const counts = new Map();  // method -> presses
  for (const p of inFlight) {
    p.cut = true;
    counts.set(p.method, (counts.get(p.method) || 0) + 1);
  }
  inFlight.clear();
  const named = [...counts].map(([method, n]) => method + (n > 1 ? ` (${n} presses)` : ''));
  showResult($('last-result'), 'not answered, the connection closed: ' + named.join(', '), true);
}

function renderUnanswered(now) {
  const late = new Map();  // method -> [presses, the oldest press's time]
  for (const p of unanswered) {
    if (now - p.at < UNANSWERED_MS) continue;
    const [n, at] = late.get(p.method) || [0, p.at];
    late.set(p.method, [n + 1, Math.min(at, p.at)]);
  }
  const texts = [...late].map(([method, [n, at]]) =>
    `${method} not answered for ${Math.floor((now - at) / 1000)} s` + (n > 1 ? ` (${n} presses)` : ''));
  showResult($('unanswered'), texts.join(', '), texts.length > 0);
}

function wireButtons() {
  document.querySelectorAll('button[data-method]').forEach((b) => {
    const everyPress = b.hasAttribute('data-every-press');
    b.addEventListener('click', async () => {
      if (!everyPress && b.getAttribute('aria-disabled') === 'true') return;
      const method = b.dataset.method;
      if (!everyPress) b.setAttribute('aria-disabled', 'true');
      const press = { method, at: performance.now(), cut: false };
      if (everyPress) unanswered.push(press);
      const late = () => {
        const took = performance.now() - press.at;
        return everyPress && took >= UNANSWERED_MS ? ` (answered after ${(took / 1000).toFixed(1)} s)` : '';
      };
      inFlight.add(press);
      try {
        const r = await rpc(method);
        showResult($('last-result'), `${method}: ${JSON.stringify(r)}${late()}`, false);
      } catch (e) {
        if (!press.cut) showResult($('last-result'), `${method}: ${e.message}${late()}`, true);
      } finally {
        inFlight.delete(press);
        if (everyPress) unanswered.splice(unanswered.indexOf(press), 1);
        else b.removeAttribute('aria-disabled');
        render();
      }
    });
  });
}

// A joint value as the move form shows it: three decimals, and 0 without a sign (the form refuses "-0").
function formValue(v) {
  const text = v.toFixed(3);
  return Number(text) === 0 ? '0.000' : text;
}

// The joint fields of the move form. A field the user has not edited follows the arm: it shows the arm's
// current value, and Move sends that value only while the joint values are live. A field the user is in (it has
// the focus: clicked, tabbed or touched into, its text selected or its caret placed) holds still: values arriving
// meanwhile replace neither its text nor its selection nor its caret, so a key typed over a selection replaces
// what was selected, and Move sends what the field shows. Left unedited, it follows the arm again at once. A
// field the user has edited (data-edited) keeps what was typed; values arriving later, the first ones included,
// never replace it. It says so (the word "edited" in its label, so in its name, and its own look), and offers the
// arm's value again: its "↺ arm" button, Escape in the field, or "Take the arm's values" for all of them.
function buildJointInputs() {
  const box = $('move-joints');
  const held = userIn();
  const old = [...box.querySelectorAll('input')].map((i) => ({
    value: i.value, edited: i.hasAttribute('data-edited'), held: i === held,
    selection: [i.selectionStart, i.selectionEnd, i.selectionDirection],
  }));
  box.innerHTML = '';
  for (let i = 0; i < jointCount; ++i) {
    const field = document.createElement('div');
    field.className = 'joint-field';
    const label = document.createElement('label');
    label.htmlFor = 'move-j' + i;
    label.append('J' + (i + 1) + ' ');
    const mark = document.createElement('span');
    mark.className = 'edited-mark';
    mark.textContent = 'edited';
    label.appendChild(mark);
    const take = document.createElement('button');
    take.type = 'button';
    take.className = 'take-arm';
    take.id = 'take-j' + i;
    take.textContent = '\u21ba arm';
    take.title = `J${i + 1}: take the arm's value again (Escape in the field)`;
    take.setAttribute('aria-label', `J${i + 1}: take the arm's value again`);
    take.addEventListener('click', () => {
      takeArmValue(input);
      input.focus();
    });
    const input = document.createElement('input');
    numberField(input);
    input.name = 'j' + i;
    input.id = 'move-j' + i;
    input.placeholder = '–';
    field.append(label, take, input);
    box.appendChild(field);
    if (old[i] && (old[i].edited || old[i].held)) {
      input.value = old[i].value;
      markEdited(input, old[i].edited);
    } else {
      markEdited(input, false);
      if (lastJoints && lastJoints[i] !== undefined) input.value = formValue(lastJoints[i]);
    }
    // The field the user was in stays theirs as they left it, when the fields are made anew for another arm.
    if (old[i] && old[i].held) {
      input.focus();
      input.setSelectionRange(...old[i].selection);
    }
  }
  showTakeAll();
}

// Marks a joint field as edited by the user, or as following the arm.
function markEdited(input, edited) {
  input.toggleAttribute('data-edited', edited);
  const field = input.closest('.joint-field');
  field.querySelector('.edited-mark').hidden = !edited;
  field.querySelector('.take-arm').hidden = !edited;
}

function showTakeAll() {
  $('btn-take-all').hidden = !$('move-joints').querySelector('input[data-edited]');
}

// A joint field the user edited follows the arm again: it shows the arm's last value (none before the first),
// and Move sends it only while the values are live.
function takeArmValue(input) {
  if (!input.hasAttribute('data-edited')) return;
  markEdited(input, false);
  input.setAttribute('aria-invalid', 'false');
  const i = Number(input.name.slice(1));
  input.value = lastJoints && lastJoints[i] !== undefined ? formValue(lastJoints[i]) : '';
  showTakeAll();
}

// The joint field the user is in, or null. It stays the page's focused element, with its selection, while the
// window is in the background: the user comes back to it as they left it.
function userIn() {
  const el = document.activeElement;
  return el && el.tagName === 'INPUT' && el.closest('#move-joints') ? el : null;
}

function followArm(q) {
  const held = userIn();
  q.forEach((v, i) => {
    const input = $('move-j' + i);
    if (!input || input === held || input.hasAttribute('data-edited')) return;
    const text = formValue(v);
    if (input.value !== text) input.value = text;
  });
}

// The fields of the move form are text fields that the page reads itself: a browser's number field rewrites
// what it cannot read ("0,3" became "03", "0.5.5" became "0.55") and sends that. A field is sent only when its
// text is a plain decimal number (an optional minus, digits, optionally a point and digits: "0.3", "-1.25",
// "2") with at most 15 significant digits, within the range of a double's normal numbers, so the number sent is
// the one the field shows; the text stays as typed.
const PLAIN_DECIMAL = /^-?[0-9]+(\.[0-9]+)?$/;
const MAX_DIGITS = 15;  // every decimal of this many significant digits survives a double unchanged
const MIN_NORMAL = 2.2250738585072014e-308;  // below it a double holds fewer digits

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
  // A number beyond a double's range would leave the page as null, one too close to 0 as 0 or with digits lost.
  if (!Number.isFinite(v)) return { error: `${name} is too large a number` };
  if (significant !== '' && Math.abs(v) < MIN_NORMAL) return { error: `${name} is too close to 0` };
  // -0 would leave the page as 0: the page sends no number it does not show.
  if (Object.is(v, -0)) return { error: `${name} is -0` };
  return { value: v };
}

function wireMoveForm() {
  // A field changed by the user is theirs from then on; one marked as refused is unmarked, and the next Move
  // judges it again.
  $('move-form').addEventListener('input', (ev) => {
    ev.target.setAttribute('aria-invalid', 'false');
    if (ev.target.closest('#move-joints') && !ev.target.hasAttribute('data-edited')) {
      markEdited(ev.target, true);
      showTakeAll();
    }
  });
  $('move-joints').addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || ev.target.tagName !== 'INPUT' || !ev.target.hasAttribute('data-edited')) return;
    ev.preventDefault();
    takeArmValue(ev.target);
  });
  $('btn-take-all').addEventListener('click', () => {
    $('move-joints').querySelectorAll('input[data-edited]').forEach(takeArmValue);
    $('btn-move').focus();  // the button hides: the focus goes on to what the user presses next
  });
  // A joint field the user leaves unedited shows the arm's value again at once, before a click on Move (which
  // takes the focus from it first) reads it. The window going to the background is not leaving it: the field
  // stays the page's focused element.
  $('move-joints').addEventListener('focusout', (ev) => {
    const input = ev.target;
    if (input.tagName !== 'INPUT' || input === userIn() || input.hasAttribute('data-edited')) return;
    const i = Number(input.name.slice(1));
    if (lastJoints && lastJoints[i] !== undefined) input.value = formValue(lastJoints[i]);
  });
  $('move-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const f = ev.target;
    // Every field is read before anything is sent: one that holds no number refuses the whole move, and so does
    // a joint the user left to the arm while the arm's values are not live (none yet, or stale). One left to the
    // arm is sent at the arm's value, shown first in its field: Enter in a field the user is in would otherwise
    // send what it showed when they entered it.
    const noLiveValue = [];
    const live = jointsNotLive(performance.now()) === null;
    const fields = [];
    for (let i = 0; i < jointCount; ++i) {
      const input = f.elements['j' + i];
      if (!input.hasAttribute('data-edited')) {
        if (!live) noLiveValue.push(input);
        else if (input.value !== formValue(lastJoints[i])) input.value = formValue(lastJoints[i]);
      }
      fields.push([input, 'J' + (i + 1)]);
    }
    fields.push([f.elements.velocity, 'velocity'], [f.elements.acc, 'acceleration']);
    const errors = [];
    const values = fields.map(([input, name], i) => {
      const r = noLiveValue.includes(input) ? {} : fieldNumber(input, name);
      // A velocity or acceleration of 0 or below limits nothing: the arm would creep at its least speed, or
      // take its full acceleration.
      if (i >= jointCount && r.error === undefined && !(r.value > 0)) r.error = `${name} is not above 0`;
      input.setAttribute('aria-invalid', r.error || noLiveValue.includes(input) ? 'true' : 'false');
      if (r.error) errors.push(r.error);
      return r.value;
    });
    if (noLiveValue.length) {
      const names = noLiveValue.map((input) => 'J' + (Number(input.name.slice(1)) + 1));
      errors.unshift(`${names.join(', ')} ${names.length > 1 ? 'have' : 'has'} no live value from the arm`);
    }
    moveHint = null;
    render();
    if (errors.length) {
      showResult($('move-result'), 'not sent: ' + errors.join(', '), true);
      return;
    }
    const q = values.slice(0, jointCount);
    const param = { velocity: values[jointCount], acc: values[jointCount + 1] };
    try {
      const r = await rpc('move_joint', [{ pose: { kind: 'JOINT', joint: { joint: q } }, param }]);
      showResult($('move-result'), 'motion id ' + r.id, false);
      endHold();
    } catch (e) {
      // The API's words as they are, and beside them what to do about them.
      showResult($('move-result'), 'move_joint: ' + e.message, true);
      if (ARM_NOT_READY.test(e.message)) moveHint = { state: robotState };
      learnHold(e.message);
      render();
    }
  });
}

// A move the controller refuses for the arm's state: one that is off, powered with its joints not enabled, or in
// emergency stop ("cmd error: Faild(ArmDisable)").
const ARM_NOT_READY = /\bFaild\((ArmDisable|PowerOff)\)/;
const ARM_NOT_READY_STATES = new Set(['ROBOT_OFF', 'ROBOT_ON', 'ESTOP']);
const PRESS_ON = 'press \u201cPower on + enable\u201d, then Move again';

// The hint beside such a refusal, and the state it was written for ({state}, or null for none). It follows the
// state: a state in which a move is refused too words it anew, any other one (the arm made ready, here or by
// another client) removes it.
let moveHint = null;

function renderHint() {
  if (moveHint && robotState !== moveHint.state) {
    moveHint = ARM_NOT_READY_STATES.has(robotState) ? { state: robotState } : null;
  }
  const text = moveHint ? armHint() : '';
  if ($('move-hint').textContent !== text) $('move-hint').textContent = text;
}

// What to press for a move refused by ARM_NOT_READY, by the state the page last had.
function armHint() {
  switch (robotState) {
    case 'ROBOT_OFF':
      return `The arm is off: ${PRESS_ON}.`;
    case 'ROBOT_ON':
      return `The arm is powered but its joints are not enabled: ${PRESS_ON}.`;
    case 'ESTOP':
      if (estopWhy === ESTOP_TEXTS.HARD_ESTOP) {
        return `The arm is in emergency stop by its button: release the button, then ${PRESS_ON}.`;
      }
      return `The arm is in emergency stop${estopWhy ? ' (' + estopWhy + ')' : ''}: ${PRESS_ON}.`;
    default:
      return `The arm is not powered and enabled: ${PRESS_ON}.`;
  }
}

// Every motion held because a stored setting (limits, the velocity factor, the tool, ...) is not in force: the
// daemon says so only in the refusal of a motion (in these words), so the page keeps them from the first refusal
// it sees until the hold is over, which it learns from a motion taken (its own move, another client's running
// motion, or a refusal by the controller, which judges a motion only once the hold has let it pass) or from the
// held setting changing (a set that leaves it as it was shows at the next motion). A link lost takes its hold
// along.
const HOLD_WORDS = /the stored (.+?) (?:is|are) not in force \(.*\): the robot takes no motion until .*$/s;
// The call that reads the held setting in force, by the name the hold gives it.
const HELD_READS = {
  'joint limits': 'get_joints_limit',
  'Cartesian limit': 'get_cart_limit',
  'velocity factor': 'get_kin_factor',
  'TCP': 'get_tcp',
  'payload': 'get_payload',
  'gravity': 'get_gravity',
  'collision detector': 'get_collision_detector',
  'collision torque differences': 'get_collision_torque_diff',
  'DH parameters': 'get_dh',
  'servo parameters': 'get_servo_params',
};
const HOLD_ASK_MS = 1000;  // how often the setting of the held kind is asked for
const hold = { text: '', method: '', value: null, askedAt: -Infinity, asking: false };

function learnHold(message) {
  if (message.startsWith('cmd error: ')) {
    endHold();
    return;
  }
  const m = HOLD_WORDS.exec(message);
  if (!m) return;
  const method = HELD_READS[m[1]] || '';
  if (hold.text !== m[0] || hold.method !== method) {
    Object.assign(hold, { text: m[0], method, value: null, askedAt: -Infinity });
  }
  render();
  askHeldSetting();
}

function endHold() {
  if (!hold.text) return;
  Object.assign(hold, { text: '', method: '', value: null });
  render();
}

// The held setting in force: the first answer is kept, and one that differs from it ends the hold.
function askHeldSetting() {
  const now = performance.now();
  if (!hold.text || !hold.method || hold.asking || now - hold.askedAt < HOLD_ASK_MS) return;
  const { text, method } = hold;
  hold.asking = true;
  hold.askedAt = now;
  rpc(method)
    .then((r) => {
      if (hold.text !== text || hold.method !== method) return;
      const value = JSON.stringify(r);
      if (hold.value === null) hold.value = value;
      else if (value !== hold.value) endHold();
    })
    .catch(() => {})
    .finally(() => { hold.asking = false; });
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

// The server reads at most this much of an upload's body (2 MiB), stores the files whole within it and answers
// with the paths it stored. The page sends each file as an upload of its own, in a body it builds itself, so it
// knows of each file whether it was stored, under which name (the server may store it under another: a name
// taken, or characters it does not keep), and whether its upload was over the limit.
const UPLOAD_LIMIT = 2 * 1024 * 1024;
const OVER_LIMIT = 'the upload is over the server\'s limit of 2 MiB';

// The multipart body of one file. The file name is written as browsers write it in a form's upload, but for a
// quote, which goes as \" (the server reads that back as the quote).
function uploadBody(file) {
  const boundary = '----orvik' + Array.from(crypto.getRandomValues(new Uint8Array(12)),
                                            (b) => b.toString(16).padStart(2, '0')).join('');
  const name = file.name.replace(/"/g, '\\"').replace(/\r/g, '%0D').replace(/\n/g, '%0A');
  const head = `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\n` +
               'Content-Type: application/octet-stream\r\n\r\n';
  return { body: new Blob([head, file, `\r\n--${boundary}--\r\n`]), boundary };
}

// Uploads one file: the name it is stored under, or throws why it is not stored.
async function uploadFile(file) {
  const { body, boundary } = uploadBody(file);
  const over = body.size > UPLOAD_LIMIT;
  let res;
  try {
    res = await fetch('/upload', {
      method: 'POST', body, headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` },
    });
  } catch (e) {
    // The server may close the connection before it has read the whole body.
    throw new Error(over ? OVER_LIMIT : e.message);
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
  const stored = Array.isArray(paths) ? paths.filter((p) => typeof p === 'string') : [];
  if (stored.length !== 1) throw new Error(over ? OVER_LIMIT : 'the server could not store it');
  return stored[0].replace(/^\/file\//, '');
}

function wireUpload() {
  $('upload-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const input = $('upload-input');
    if (!input.files.length) return;
    const files = [...input.files];
    const out = $('upload-result');
    showResult(out, 'uploading…', false);
    // Each file's outcome in the order chosen: consecutive files stored, or not stored for one reason, together.
    const groups = [];  // {why: null when stored, names: the files, each with the name it was stored under}
    for (const file of files) {
      let text = file.name, why = null;
      try {
        const name = await uploadFile(file);
        uploaded.push(name);
        if (name !== file.name) text = `${file.name} as ${name}`;
      } catch (e) {
        why = e.message;
      }
      const last = groups[groups.length - 1];
      if (last && last.why === why) last.names.push(text);
      else groups.push({ why, names: [text] });
    }
    input.value = '';
    const failed = groups.some((g) => g.why !== null);
    const told = groups.map((g) => (g.why === null ? 'stored ' + g.names.join(', ')
                                                    : `${g.names.join(', ')} not stored: ${g.why}`));
    showResult(out, (failed ? 'upload: ' : '') + told.join('; '), failed);
    await refreshFiles();
  });
}

buildJointInputs();
wireButtons();
wireMoveForm();
wireUpload();
connect();
render();
setInterval(render, 250);
setInterval(pollExit, EXIT_POLL_MS);
