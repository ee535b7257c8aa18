"""End-to-end cases of the web server on port 3000 and of the browser console in deps/ui/dist: orvikd in
simulation-only mode under a temporary data root, talked to with curl and a headless Chromium.
Usage: web_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed.

A case's screenshots and pages go to $ORVIK_E2E_OUT (default: the temporary data root, removed afterwards)."""
import asyncio
import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import NEVER, Daemon, Failed, call, check, needs_root, wait_served  # noqa: E402

WEB = "http://127.0.0.1:3000"
PRESS_ON = "press \u201cPower on + enable\u201d, then Move again"  # the page's hint for an arm not ready
UI_DIR = os.path.join("deps", "ui", "dist")


def curl(*args, data=None):
    """(status, headers text, body bytes) of one curl request."""
    with tempfile.NamedTemporaryFile() as head:
        p = subprocess.run(["curl", "-s", "--max-time", "10", "-D", head.name, "-o", "-", *args], input=data,
                           capture_output=True)
        check(p.returncode == 0, f"curl {args}: exit {p.returncode}")
        headers = open(head.name, encoding="latin-1").read()
    # The last header block is the reply's (an interim 100 Continue may come first).
    blocks = [b for b in re.split(r"\r?\n\r?\n", headers) if b.startswith("HTTP/")]
    status = int(blocks[-1].split(" ", 2)[1])
    return status, blocks[-1], p.stdout


def wait_web(d, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        check(d.proc.poll() is None, f"daemon ended:\n{d.output()}")
        p = subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "2", WEB + "/"], capture_output=True)
        if p.returncode == 0:
            return
        time.sleep(0.1)
    raise Failed(f"port 3000 not served:\n{d.output()}")


def upload(*parts):
    """POSTs multipart parts given as curl -F values; the "paths" list."""
    args = []
    for p in parts:
        args += ["-F", p]
    status, _, body = curl(*args, WEB + "/upload")
    check(status == 200, f"upload {parts}: {status} {body!r}")
    return json.loads(body)["paths"]


def case_web(root):
    needs_root()
    d = Daemon(root, ["-s"], realtime=False)
    store = os.path.join(root, "data/user/file")
    src = os.path.join(root, "src")
    os.makedirs(src)
    with open(os.path.join(src, "a.lua"), "w") as f:
        f.write("print(1)\n")
    try:
        wait_web(d)
        check(os.path.isdir(os.path.join(store, ".log")), "the store's .log directory was not created")
        index = open(os.path.join(UI_DIR, "index.html"), "rb").read()

        # The user interface and its fallback.
        status, headers, body = curl(WEB + "/")
        check(status == 200 and body == index and "text/html" in headers, f"GET /: {status}")
        status, _, body = curl(WEB + "/no/such/page")
        check(status == 404 and body == index, f"GET of a missing page: {status}")
        status, headers, body = curl("-I", WEB + "/app.js")
        size = os.path.getsize(os.path.join(UI_DIR, "app.js"))
        # (curl -I writes the headers to its output too.)
        check(status == 200 and b"use strict" not in body and f"Content-Length: {size}" in headers,
              f"HEAD /app.js: {headers}")
        check(curl("-X", "POST", WEB + "/app.js")[0] == 405, "POST of a page")
        check(curl(WEB + "/upload")[0] == 405, "GET /upload")
        # Whether the daemon is exiting (the console asks; the case ui_link asks during an exit).
        status, headers, body = curl(WEB + "/exiting")
        check(status == 200 and body == b'{"exiting":false}' and "application/json" in headers, f"/exiting: {body!r}")
        check(curl("-X", "POST", WEB + "/exiting")[0] == 405, "POST /exiting")

        # Uploads: the name as given, then time-stamped; no name; other parts; order.
        a = os.path.join(src, "a.lua")
        check(upload(f"file=@{a}") == ["/file/a.lua"], "first a.lua")
        second = upload(f"file=@{a}")
        check(len(second) == 1 and re.fullmatch(r"/file/a\.lua_\d{14}", second[0]), f"second a.lua: {second}")
        check(open(os.path.join(store, "a.lua")).read() == "print(1)\n", "the first a.lua was replaced")
        unnamed = upload("file=just text")
        check(len(unnamed) == 1 and re.fullmatch(r"/file/_\d{14}", unnamed[0]), f"part without a name: {unnamed}")
        check(upload(f"other=@{a}") == [], "a part not named file was stored")
        many = upload(f"file=@{a};filename=one.txt", f"skip=@{a}", f"file=@{a};filename=two.txt")
        check(many == ["/file/one.txt", "/file/two.txt"], f"several parts: {many}")

        # Names that try to leave the store stay inside it.
        for name in ("../../escape1.txt", "..\\escape2.txt", "/abs/escape3.txt"):
            got = upload(f"file=@{a};filename={name}")
            base = name.replace("\\", "/").rsplit("/", 1)[1]
            check(got == [f"/file/{base}"], f"{name}: {got}")
        check(not os.path.exists(os.path.join(root, "data/escape1.txt")), "a file was written outside the store")

        # Without a boundary: refused, nothing stored.
        status, _, body = curl("-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", "x", WEB + "/upload")
        check(status == 400 and body == b"Invalid `boundary` for `multipart/form-data` request", f"{status} {body!r}")

        # A body over 2 MiB: the parts whole within the limit are stored, the cut one leaves no file.
        big = os.path.join(src, "big.bin")
        with open(big, "wb") as f:
            f.write(b"x" * (3 << 20))
        got = upload(f"file=@{a};filename=small.txt", f"file=@{big}")
        check(got == ["/file/small.txt"], f"over the limit: {got}")
        check(not os.path.exists(os.path.join(store, "big.bin")), "a cut-off part left a file")

        # The store read-only under /file.
        status, _, body = curl(WEB + "/file/a.lua")
        check(status == 200 and body == b"print(1)\n", f"GET /file/a.lua: {status}")
        status, _, body = curl(WEB + "/file/missing.lua")
        check(status == 404 and body == b"", f"GET of a missing file: {status} {body!r}")
        status, headers, _ = curl(WEB + "/file")
        check(status == 307 and "Location: /file/" in headers, f"GET /file: {status} {headers}")
        check(curl("-X", "PUT", WEB + "/file/a.lua")[0] == 405, "PUT under /file")
        # Symbolic links: followed while they stay inside the store, refused where they lead out of it (the
        # last component or one on the way).
        os.symlink(os.path.join(store, "a.lua"), os.path.join(store, "in.lua"))
        os.symlink(os.path.join(src, "a.lua"), os.path.join(store, "out.lua"))
        os.symlink(src, os.path.join(store, "outdir"))
        os.makedirs(os.path.join(store, "sub"))
        os.symlink(os.path.join(store, "sub"), os.path.join(store, "subdir"))
        with open(os.path.join(store, "sub", "b.lua"), "w") as f:
            f.write("print(2)\n")
        for path, want, content in (("/file/in.lua", 200, b"print(1)\n"), ("/file/subdir/b.lua", 200, b"print(2)\n"),
                                    ("/file/out.lua", 400, None), ("/file/outdir/a.lua", 400, None),
                                    ("/file/outdir/", 400, None)):
            status, _, body = curl(WEB + path)
            check(status == want and (content is None or body == content), f"GET {path}: {status} {body!r}")
        for path in ("/file/../../../etc/passwd", "/file/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/%2e%2e/%2e%2e/etc/passwd",
                     "/..%2f..%2fetc/passwd"):
            status, _, body = curl("--path-as-is", WEB + path)
            check(status == 400 and b"root:" not in body, f"{path}: {status}")
        out = d.output()
        check("failed to bind web ui" not in out, out)
    finally:
        d.kill()


def h2_two_streams(paths, slow=False):
    """Sends one GET per path on one h2c connection, all before reading; {stream id: (status, body)}. A minimal
    client of our own: frames written by hand, header blocks as literals (answers' blocks are checked for the
    status only, in its static-table forms). `slow`: a client that opens its windows to the full and reads
    nothing for a second, so the server's socket fills up (replies larger than the socket buffers)."""
    def frame(kind, flags, sid, payload=b""):
        return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + sid.to_bytes(4, "big") + payload

    def literal(name, value):
        return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value

    out = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
    if slow:
        top = (1 << 31) - 1
        out += frame(4, 0, 0, (4).to_bytes(2, "big") + top.to_bytes(4, "big"))  # SETTINGS_INITIAL_WINDOW_SIZE
        out += frame(8, 0, 0, (top - 65535).to_bytes(4, "big"))  # the connection's window
    else:
        out += frame(4, 0, 0)
    for i, path in enumerate(paths):
        block = (literal(b":method", b"GET") + literal(b":path", path.encode()) + literal(b":scheme", b"http") +
                 literal(b":authority", b"127.0.0.1"))
        out += frame(1, 0x5, 1 + 2 * i, block)  # END_STREAM | END_HEADERS
    statuses = {0x88: 200, 0x8D: 404}  # indexed :status of the static table
    answers = {}
    done = set()
    with socket.create_connection(("127.0.0.1", 3000), timeout=10) as s:
        s.sendall(out)
        if slow:
            time.sleep(1)
        buf = b""
        while len(done) < len(paths):
            data = s.recv(65536)
            check(data, f"connection closed after {[(k, v[0], len(v[1])) for k, v in answers.items()]}")
            buf += data
            while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
                size = int.from_bytes(buf[:3], "big")
                kind, flags, sid = buf[3], buf[4], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                payload, buf = buf[9:9 + size], buf[9 + size:]
                if kind == 1:
                    answers[sid] = (statuses.get(payload[0], payload[0]), bytearray())
                elif kind == 0:
                    answers[sid][1].extend(payload)
                if kind in (0, 1) and flags & 0x1:
                    done.add(sid)
    return {sid: (status, bytes(body)) for sid, (status, body) in answers.items()}


def case_web_h2(root):
    """HTTP/2 with prior knowledge (h2c) on port 3000, beside HTTP/1.1 on the same port."""
    needs_root()
    d = Daemon(root, ["-s"], realtime=False)
    store = os.path.join(root, "data/user/file")
    src = os.path.join(root, "src")
    os.makedirs(src)
    a = os.path.join(src, "a.lua")
    with open(a, "w") as f:
        f.write("print(2)\n")
    h2 = "--http2-prior-knowledge"
    try:
        wait_web(d)
        index = open(os.path.join(UI_DIR, "index.html"), "rb").read()

        status, headers, body = curl(h2, WEB + "/")
        check(headers.startswith("HTTP/2 ") and status == 200 and body == index and "text/html" in headers,
              f"h2 GET /: {status} {headers}")
        status, headers, body = curl(h2, WEB + "/no/such/page")
        check(headers.startswith("HTTP/2 ") and status == 404 and body == index, f"h2 fallback: {status}")
        status, headers, body = curl(h2, "-I", WEB + "/app.js")
        size = os.path.getsize(os.path.join(UI_DIR, "app.js"))
        check(status == 200 and f"content-length: {size}" in headers.lower() and b"use strict" not in body,
              f"h2 HEAD /app.js: {headers}")
        check(curl(h2, WEB + "/upload")[0] == 405, "h2 GET /upload")
        check(curl(h2, "-X", "DELETE", WEB + "/file/x")[0] == 405, "h2 DELETE under /file")

        # A multipart upload over h2c, then the stored file over h2c.
        status, headers, body = curl(h2, "-F", f"file=@{a}", "-F", f"other=@{a}", WEB + "/upload")
        check(headers.startswith("HTTP/2 ") and status == 200 and json.loads(body) == {"paths": ["/file/a.lua"]},
              f"h2 upload: {status} {body!r}")
        check(open(os.path.join(store, "a.lua")).read() == "print(2)\n", "the h2 upload's content")
        status, _, body = curl(h2, WEB + "/file/a.lua")
        check(status == 200 and body == b"print(2)\n", f"h2 GET /file/a.lua: {status} {body!r}")
        status, _, body = curl(h2, "-X", "POST", "-H", "Content-Type: text/plain", "--data-binary", "x",
                               WEB + "/upload")
        check(status == 400 and body == b"Invalid `boundary` for `multipart/form-data` request", f"h2: {body!r}")
        # Over the body limit: the parts whole within it are stored.
        big = os.path.join(src, "big.bin")
        with open(big, "wb") as f:
            f.write(b"x" * (3 << 20))
        status, _, body = curl(h2, "-F", f"file=@{a};filename=small2.txt", "-F", f"file=@{big}", WEB + "/upload")
        check(status == 200 and json.loads(body) == {"paths": ["/file/small2.txt"]}, f"h2 over the limit: {body!r}")
        check(not os.path.exists(os.path.join(store, "big.bin")), "a cut-off part left a file")

        # A large file (flow control over several windows).
        with open(os.path.join(store, "large.bin"), "wb") as f:
            f.write(bytes(range(256)) * 4096)
        status, _, body = curl(h2, WEB + "/file/large.bin")
        check(status == 200 and body == bytes(range(256)) * 4096, f"h2 large file: {status} {len(body)}")
        # Two requests on one connection, both sent before either answer is read.
        answers = h2_two_streams(["/file/a.lua", "/no/such/page"])
        check(answers == {1: (200, b"print(2)\n"), 3: (404, index)}, f"two streams: {answers}")
        # Replies larger than the socket takes at once, to a client that is slow to read: the rest is sent as
        # the client reads, in order and whole.
        with open(os.path.join(store, "huge.bin"), "wb") as f:
            f.write(bytes(range(251)) * 32768)
        answers = h2_two_streams(["/file/huge.bin", "/file/a.lua", "/file/large.bin"], slow=True)
        check(answers == {1: (200, bytes(range(251)) * 32768), 3: (200, b"print(2)\n"),
                          5: (200, bytes(range(256)) * 4096)},
              f"slow reader: {[(k, v[0], len(v[1])) for k, v in answers.items()]}")

        # HTTP/1.1 on the same port.
        status, headers, body = curl("--http1.1", WEB + "/file/a.lua")
        check(headers.startswith("HTTP/1.1 200") and body == b"print(2)\n", f"HTTP/1.1 after h2: {headers}")
        out = d.output()
        check("panicked" not in out, out)
    finally:
        d.kill()


# ---- the browser console in headless Chromium -------------------------------------------------------------

class Page:
    """One page of a headless Chromium, driven over its DevTools protocol."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def send(self, method, **params):
        self.next_id += 1
        mid = self.next_id
        await self.ws.send(json.dumps({"id": mid, "method": method, "params": params}))
        while True:
            msg = json.loads(await asyncio.wait_for(self.ws.recv(), NEVER))
            if msg.get("id") == mid:
                check("error" not in msg, f"{method}: {msg.get('error')}")
                return msg.get("result", {})

    async def eval(self, expression):
        r = await self.send("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        check("exceptionDetails" not in r, f"{expression}: {r.get('exceptionDetails')}")
        return r["result"].get("value")

    async def wait_for(self, expression, what, timeout=NEVER):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            v = await self.eval(expression)
            if v:
                return v
            await asyncio.sleep(0.1)
        shown = await self.eval("JSON.stringify({seen: window.seen, "
                                "conn: (document.getElementById('conn') || {}).textContent})")
        raise Failed(f"timed out waiting for {what}; the page shows {shown}")

    async def text(self, element_id):
        return await self.eval(f"document.getElementById({json.dumps(element_id)}).textContent")


async def type_text(page, selector, text):
    """Clears the field, focuses it and types `text` into it as a person does: key by key (a long text as one
    insertion, as a paste does). The clearing is an input of its own, as a person's deleting is: a page that
    fills the fields nobody edited (the move form follows the arm) leaves this one alone from then on."""
    await page.eval(f"(() => {{ const el = document.querySelector({json.dumps(selector)}); "
                    "el.value = ''; el.dispatchEvent(new Event('input', {bubbles: true})); el.focus(); })()")
    if len(text) > 40:
        await page.send("Input.insertText", text=text)
        return
    for key in text:
        await page.send("Input.dispatchKeyEvent", type="keyDown", key=key, text=key)
        await page.send("Input.dispatchKeyEvent", type="keyUp", key=key)


async def press_move_sent(page):
    """Clicks Move until the move leaves the page (a loaded machine may let the arm's values go stale for a moment,
    and Move then refuses a joint left to the arm); what the page shows of its outcome."""
    end = time.monotonic() + NEVER
    while True:
        await page.eval("document.getElementById('move-result').textContent = ''; "
                        "document.getElementById('btn-move').click()")
        shown = await page.wait_for("document.getElementById('move-result').textContent", "the move's outcome")
        if not shown.endswith("no live value from the arm") or time.monotonic() > end:
            return shown


async def ax_name(page, selector):
    """The accessible name Chromium computes for the element, as a screen reader reads it."""
    doc = await page.send("DOM.getDocument", depth=0)
    node = await page.send("DOM.querySelector", nodeId=doc["root"]["nodeId"], selector=selector)
    check(node.get("nodeId"), f"no {selector}")
    tree = await page.send("Accessibility.getPartialAXTree", nodeId=node["nodeId"], fetchRelatives=False)
    named = [n for n in tree["nodes"] if not n.get("ignored")]
    return named[0].get("name", {}).get("value") if named else None


async def screenshot(page, path, whole=False):
    """The window's picture; `whole`: the whole page's, beyond the window."""
    shot = await page.send("Page.captureScreenshot", format="png", captureBeyondViewport=whole)
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


async def page_target(port):
    """The DevTools WebSocket URL of the first page of the Chromium whose debugging port is `port`."""
    import urllib.request
    end = time.monotonic() + NEVER
    targets = None
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as r:
                targets = [t for t in json.load(r) if t.get("type") == "page"]
            if targets:
                break
        except OSError:
            pass
        await asyncio.sleep(0.2)
    check(targets, "no page in Chromium")
    return targets[0]["webSocketDebuggerUrl"]


# The joint targets of the joint moves the daemon logs, in order.
MOVEJ_JOINTS = re.compile(r"velmar::cmd::motion - movej\(\(Pose \{.*?"
                          r"joint: Some\(JointPose \{ joint: \[([^\]]*)\] \}\)")


def movej_joints(d):
    return [[float(v) for v in m.split(", ")] for m in MOVEJ_JOINTS.findall(d.output())]


def stops_in(d):
    """How many emergency stops the daemon has logged."""
    return len(re.findall(r"velmar::cmd::system - off\(", d.output()))


async def stops_logged(d, count):
    """How many emergency stops the daemon has logged, once it has logged `count` (its log is written apart from the
    answers, so a line can follow its answer)."""
    end = time.monotonic() + NEVER
    while stops_in(d) < count and time.monotonic() < end:
        await asyncio.sleep(0.1)
    return stops_in(d)


async def click(page, element_id, count=1):
    """A person's click in the middle of the element, by the mouse; count 2: a double-click."""
    x, y = await page.eval("(r => [r.x + r.width / 2, r.y + r.height / 2])"
                           f"(document.getElementById({json.dumps(element_id)}).getBoundingClientRect())")
    for n in range(1, count + 1):
        for kind in ("mousePressed", "mouseReleased"):
            await page.send("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", clickCount=n)


async def press_key(page, key, code, keycode, modifiers=0, text=None):
    """A key pressed and released; `text`: what the key types (Enter's "\r" submits a form)."""
    await page.send("Input.dispatchKeyEvent", type="keyDown", key=key, code=code, windowsVirtualKeyCode=keycode,
                    modifiers=modifiers, **({"text": text} if text is not None else {}))
    await page.send("Input.dispatchKeyEvent", type="keyUp", key=key, code=code, windowsVirtualKeyCode=keycode,
                    modifiers=modifiers)


async def user_in_field(page, d):
    """Another client moves J4 and J5 while the user is in a field of the move form: the values arriving meanwhile
    replace neither the field's text nor its selection, "2" typed over the selection is what Move sends, and a
    field left unedited follows the arm again. (The page wrote each value into the field the user was in: the
    selection went, the caret went to the end, and "2" typed over a selected "0.114" sent J4 as 0.1142.)"""
    async def other(method, params=None):
        r = await asyncio.to_thread(call, 3020, method, params)
        check("error" not in r, f"{method}: {r}")
        return r["result"]

    async def other_moves_j4_j5():
        # Slowly enough to be under way for minutes: each step ends it with a stop.
        q = (await other("get_kin_data"))["actual_joint_pose"]
        await other("move_joint", [{"pose": {"kind": "JOINT", "joint": {"joint": q[:3] + [6.0, 6.0] + q[5:]}},
                                    "param": {"velocity": 0.05, "acc": 1}}])

    async def watch():
        """Counts the joint values that reach the page, and records the fields as Move reads them, beside the
        arm's values then."""
        await page.eval("""(() => {
            window.arrivals = 0;
            const arrived = () => { window.arrivals++; };
            new MutationObserver(arrived).observe(document.querySelector('#joints tbody'),
                                                  {subtree: true, childList: true, characterData: true});
            document.getElementById('move-form').addEventListener('submit', () => {
                window.atSubmit = {shown: [...document.querySelectorAll('#move-joints input')].map((el) => el.value),
                                   arm: lastJoints.map(formValue)};
            });
        })()""")

    async def field(i):
        """Joint i's field: its text, its selection, whether it has the focus."""
        return await page.eval(f"(el => [el.value, el.selectionStart, el.selectionEnd, document.activeElement === el])"
                               f"(document.getElementById('move-j{i}'))")

    async def select(i, how):
        await click(page, f"move-j{i}", 2 if how == "double-click" else 1)
        if how == "Ctrl+A":
            await press_key(page, "a", "KeyA", 65, modifiers=2)
        text, start, end, focused = await field(i)
        check(focused and (start, end) == (0, len(text)), f"J{i + 1}'s field after a {how}: {text!r} [{start}, {end}]"
                                                           f" selected, focused: {focused}")
        await page.eval("window.arrivals = 0")
        return text

    async def values_arrive(i, text, also=None):
        """Waits until several values have reached the page since joint i's field was entered, the arm's joint i
        elsewhere than the field's `text` and field `also` (one that follows the arm) changed by them."""
        follows = ""
        if also is not None:
            follows = f" && document.getElementById('move-j{also}').value !== {json.dumps((await field(also))[0])}"
        await page.wait_for(f"window.arrivals >= 3 && formValue(lastJoints[{i}]) !== {json.dumps(text)}{follows}",
                            f"J{i + 1}'s values to arrive")

    async def press_move(enter=False):
        """Moves the mouse to Move and clicks, as a person does, which takes the focus from the field, or presses
        Enter in the field (`enter`); again while the page holds no live values (a loaded machine's pause). The
        joints the daemon took, and the fields and the arm's values as Move read them."""
        while True:
            before = len(movej_joints(d))
            await page.eval("document.getElementById('move-result').textContent = ''; window.atSubmit = null")
            if enter:
                await press_key(page, "Enter", "Enter", 13, text="\r")
            else:
                await click(page, "btn-move")
            shown = await page.wait_for("document.getElementById('move-result').textContent", "the move's outcome")
            if not shown.endswith("no live value from the arm"):
                break
        at = await page.eval("window.atSubmit")
        check(re.fullmatch(r"motion id \d+", shown), f"the page shows {shown!r}, the fields {at}")
        logged = await asyncio.to_thread(e2e.eventually, lambda: len(movej_joints(d)) > before)
        check(logged, "the page's move did not reach the daemon")
        sent = movej_joints(d)[before]
        check(sent == [float(v) for v in at["shown"]], f"sent {sent}, the fields showed {at['shown']}")
        return sent, at

    async def stop():
        await other("stop_move")
        check((await other("get_robot_state"))["state"] == "IDLE", "the arm did not stop")

    await watch()
    # The user clicks J4's field and selects its text, by Ctrl+A and by a double-click (the page loaded anew for
    # the second, so that the field has not been edited), and types "2" once several values have arrived.
    for how in ("Ctrl+A", "double-click"):
        if how == "double-click":
            await page.send("Page.navigate", url=WEB + "/")
            await page.wait_for("document.getElementById('move-j3') !== null && "
                                "document.getElementById('move-j3').value !== '' && "
                                "document.getElementById('feed').textContent === 'live'", "the page loaded anew")
            await watch()
        await other_moves_j4_j5()
        text = await select(3, how)
        await values_arrive(3, text, also=4)
        got = await field(3)
        check(got == [text, 0, len(text), True], f"{how}: J4's field {got}, after the user selected {text!r}")
        await page.send("Input.dispatchKeyEvent", type="keyDown", key="2", text="2")
        await page.send("Input.dispatchKeyEvent", type="keyUp", key="2")
        sent, at = await press_move()
        check(sent[3] == 2, f"{how}: J4 sent as {sent[3]}, the fields showed {at['shown']}")
        await stop()

    # The user enters J5's field, selects its text, and leaves it unedited by Tab once the arm has stopped
    # elsewhere: it shows the arm's value at once, not at the next value, and so does J6, which the Tab entered,
    # when the click on Move leaves it. Move sends the arm's values for both, beside the J4 typed before.
    await other_moves_j4_j5()
    text = await select(4, "Ctrl+A")
    await values_arrive(4, text)
    await stop()
    got = await field(4)
    check(got == [text, 0, len(text), True], f"J5's field {got}, after the user selected {text!r}")
    await press_key(page, "Tab", "Tab", 9)
    left = await page.eval("[document.activeElement.id, document.getElementById('move-j4').value, "
                           "formValue(lastJoints[4])]")
    check(left[0] == "move-j5" and left[1] == left[2] != text, f"after Tab (focus, J5's field, J5): {left}")
    sent, at = await press_move()
    check(at["shown"][3] == "2" and [v for i, v in enumerate(at["shown"]) if i != 3] ==
          [v for i, v in enumerate(at["arm"]) if i != 3], f"Move read the fields {at['shown']}, the arm {at['arm']}")
    await stop()

    # The user clicks into J2's field and types nothing; another client moves J2 elsewhere; Enter in the field
    # sends the arm's J2, which the field then shows, as a click on Move does. (Enter sent the value the field
    # showed when the user entered it, and the arm went back.)
    await click(page, "move-j1")
    text, _, _, focused = await field(1)
    check(focused, "J2's field has not the focus after a click")
    q = (await other("get_kin_data"))["actual_joint_pose"]
    m = await other("move_joint", [{"pose": {"kind": "JOINT", "joint": {"joint": q[:1] + [q[1] + 0.25] + q[2:]}},
                                    "param": {"velocity": 0.5, "acc": 2}}])
    await other("wait_move", [{"id": m["id"]}])
    arm = (await other("get_kin_data"))["actual_joint_pose"][1]
    await page.wait_for(f"Math.abs(lastJoints[1] - {arm}) < 1e-6", "the arm's new J2 on the page")
    got = await field(1)
    check(got[0] == text and got[3], f"J2's field {got} once the arm moved, after the user entered it at {text!r}")
    sent, at = await press_move(enter=True)
    check(at["shown"][1] == at["arm"][1] != text and at["shown"][3] == "2",
          f"Enter in J2's field read the fields {at['shown']}, the arm {at['arm']}, J2's field showing {text!r} before")
    await stop()


async def drive_console(port, out_dir, d, store):
    import websockets
    async with websockets.connect(await page_target(port), max_size=None) as ws:
        page = Page(ws)
        await page.send("Runtime.enable")
        await page.wait_for("document.getElementById('conn') && "
                            "document.getElementById('conn').textContent === 'connected'", "the console to connect")

        # A Move before the joints are enabled (the daemon starts with the arm powered, ROBOT_ON): refused in the
        # daemon's words, and the page says beside them what to press (it used to show those words alone, "cmd
        # error: Faild(ArmDisable)", with nothing on the page saying why Move did nothing).
        await page.wait_for("document.getElementById('robot-state').textContent === 'ROBOT_ON' && "
                            "document.getElementById('feed').textContent === 'live'", "ROBOT_ON with live joints")
        shown = await press_move_sent(page)
        hint = await page.text("move-hint")
        check(shown == "move_joint: cmd error: Faild(ArmDisable)" and
              hint == f"The arm is powered but its joints are not enabled: {PRESS_ON}.",
              f"a Move in ROBOT_ON: the page shows {shown!r}, hint {hint!r}")

        # The hint follows the state it was written for: another client's emergency stop words it anew, and once
        # the arm is ready it goes (it used to stay until the next Move: "The arm is in emergency stop" with the
        # state IDLE). Power on and enable from the page.
        check("error" not in await asyncio.to_thread(call, 3020, "estop"), "another client's emergency stop")
        await page.wait_for("document.getElementById('robot-state').textContent === 'ESTOP' && "
                            "document.getElementById('robot-why').textContent !== ''", "ESTOP and its reason")
        hint = await page.text("move-hint")
        check(hint == f"The arm is in emergency stop (emergency stop requested): {PRESS_ON}.",
              f"the hint once another client stopped the arm: {hint!r}")
        await page.eval("document.getElementById('btn-on').click()")
        await page.wait_for("document.getElementById('robot-state').textContent === 'IDLE'", "IDLE")
        hint = await page.text("move-hint")
        check(hint == "", f"the hint with the arm ready: {hint!r}")
        feed = await page.wait_for("document.getElementById('feed').textContent !== '–' && "
                                   "document.getElementById('feed').textContent", "the joint feed's state")
        live_joints = feed == "live"
        if live_joints:
            await page.wait_for("document.getElementById('joint-0') !== null", "the first joint values")
            await user_in_field(page, d)

        # A recorder of what the page shows, in the page: each new state and joint 1 value as it appears.
        await page.eval("""(() => {
            window.seen = {states: [], joints: [], motions: []};
            const note = () => {
                const state = document.getElementById('robot-state').textContent;
                if (window.seen.states[window.seen.states.length - 1] !== state) window.seen.states.push(state);
                const motion = document.getElementById('motion-label').textContent + ' ' +
                               document.getElementById('motion').textContent;
                if (window.seen.motions[window.seen.motions.length - 1] !== motion) window.seen.motions.push(motion);
                const joint = document.getElementById('joint-0');
                if (joint !== null && window.seen.joints[window.seen.joints.length - 1] !== joint.textContent)
                    window.seen.joints.push(joint.textContent);
            };
            note();
            new MutationObserver(note).observe(document.body,
                                               {subtree: true, childList: true, characterData: true});
        })()""")

        # A joint move from the form (each field changed as by the user: one they have not changed follows the
        # arm). The daemon's joint moves are counted from here.
        earlier = len(re.findall(r"velmar::cmd::motion - movej\(", d.output()))
        await page.eval("""(() => {
            const target = [0.6, -0.4, 0.7, 0.3, 0.5, -0.4];
            document.querySelectorAll('#move-joints input').forEach((el, i) => {
                el.value = target[i] ?? 0;
                el.dispatchEvent(new Event('input', {bubbles: true}));
            });
            document.querySelector('#move-form [name=velocity]').value = 0.4;
            document.querySelector('#move-form [name=acc]').value = 1;
            document.getElementById('move-result').textContent = '';
            document.getElementById('btn-move').click();
        })()""")
        result = await page.wait_for("/^motion id \\d+$/.test(document.getElementById('move-result').textContent) && "
                                     "document.getElementById('move-result').textContent", "the move's motion id")
        motion = int(result.split()[-1])
        check(motion > 0, f"motion id {motion}")

        # Live values change while the move runs: the page itself records every state and joint 1 value it
        # shows (the recorder was set before the move was sent), so a slow machine's late polling misses none.
        await page.wait_for("window.seen.states.includes('MOVING') && "
                            "window.seen.states[window.seen.states.length - 1] === 'IDLE'",
                            "the page to show MOVING and then IDLE")
        if live_joints:
            joints = await page.eval("window.seen.joints")
            check(len(set(joints)) >= 3, f"joint 1 did not change on the page: {sorted(set(joints))[:5]}")
            final = float(await page.wait_for(
                "Math.abs(Number(document.getElementById('joint-0').textContent) - 0.6) < 1e-3 && "
                "document.getElementById('joint-0').textContent", "joint 1 shown at its target"))
            check(abs(final - 0.6) < 1e-3, f"joint 1 ends at {final}")
        check(await page.text("robot-why") == "", "a reason shown while the arm is not stopped")
        # The motion is said to run while it runs, and to be the last one once it has ended (the page said
        # "Running motion" with the state IDLE).
        shown = await page.wait_for(f"window.seen.motions[window.seen.motions.length - 1] === 'Last motion {motion}' "
                                    "&& window.seen.motions", "the motion shown as the last one")
        check(f"Running motion {motion}" in shown and
              not any(m.startswith("Running motion") for m in shown[shown.index(f"Running motion {motion}") + 1:]),
              f"the motion the page showed: {shown}")

        # The move form's fields as a person fills them: a field is cleared, focused and the text typed into it
        # key by key. The page's messages to the daemon are recorded as they leave it.
        await page.eval("""(() => {
            window.seen.sent = [];
            const send = WebSocket.prototype.send;
            WebSocket.prototype.send = function (data) {
                try { window.seen.sent.push(JSON.parse(data)); } catch (e) {}
                return send.call(this, data);
            };
        })()""")

        async def type_into(selector, text):
            await type_text(page, selector, text)

        async def moves_sent():
            return await page.eval("window.seen.sent.filter((m) => m.method === 'move_joint')"
                                   ".map((m) => m.params[0])")

        def movej_logged():
            return re.findall(r"velmar::cmd::motion - movej\(.*", d.output())[earlier:]

        # "0.3" typed into joint 2's field leaves the page as the number 0.3, and the arm goes there.
        await type_into("#move-j1", "0.3")
        await page.eval("document.getElementById('btn-move').click()")
        result = await page.wait_for("/^motion id \\d+$/.test(document.getElementById('move-result').textContent) && "
                                     "document.getElementById('move-result').textContent !== " + json.dumps(result) +
                                     " && document.getElementById('move-result').textContent", "the 0.3 move's id")
        to_03 = int(result.split()[-1])
        sent = await moves_sent()
        check(len(sent) == 1 and sent[0]["pose"]["joint"]["joint"][:2] == [0.6, 0.3] and
              sent[0]["param"] == {"velocity": 0.4, "acc": 1}, f"the 0.3 move was sent as {sent}")
        done = await page.eval(f"rpc('wait_move', [{{id: {to_03}}}]).then(() => 'done', (e) => e.message)")
        check(done == "done", f"wait_move: {done}")
        logged = movej_logged()
        check(len(logged) == 2 and "joint: [0.6, 0.3, 0.7, 0.3, 0.5, -0.4]" in logged[-1],
              f"the daemon's joint moves: {logged}")

        # Text that is not a plain decimal number (an optional minus, digits, a point and digits), or a velocity
        # or acceleration not above 0: each Move press is refused on the page naming the field, the field keeps
        # what was typed (a browser's number field turned "0,3" into 3 and "0.5.5" into 0.55), and nothing is
        # sent; the daemon runs no other move and joint 2 stays at 0.3. The other fields hold good values.
        good = (("#move-j1", "0.3"), ("#move-form [name=velocity]", "0.4"), ("#move-form [name=acc]", "1"))
        refusals = (  # field, text typed into it, the refusal shown
            ("#move-j1", "0,3", "J2 is not a number"),
            ("#move-j1", "0.5.5", "J2 is not a number"),
            ("#move-j1", "abc", "J2 is not a number"),
            ("#move-j1", "1e3", "J2 is not a plain decimal number"),
            ("#move-j1", ".5", "J2 is not a plain decimal number"),
            ("#move-j1", "", "J2 is empty"),
            ("#move-j1", "-0", "J2 is -0"),
            ("#move-j1", "0.30000000000000001", "J2 has more than 15 significant digits"),
            # Plain decimals beyond a double: they would leave as null, or as 0.
            ("#move-j1", "1" + "0" * 309 + ".0", "J2 is too large a number"),
            ("#move-j1", "-1" + "0" * 309 + ".00", "J2 is too large a number"),
            ("#move-j1", "0." + "0" * 400 + "1", "J2 is too close to 0"),
            ("#move-form [name=velocity]", "0", "velocity is not above 0"),
            ("#move-form [name=velocity]", "-1", "velocity is not above 0"),
            ("#move-form [name=velocity]", "", "velocity is empty"),
            ("#move-form [name=acc]", "0", "acceleration is not above 0"),
            ("#move-form [name=acc]", "-0.000", "acceleration is -0"),
        )
        for field, typed, refusal in refusals:
            for selector, text in good:
                await page.eval(f"document.querySelector({json.dumps(selector)}).value = {json.dumps(text)}")
            await type_into(field, typed)
            await page.eval("document.getElementById('btn-move').click()")
            shown = await page.text("move-result")
            sent = await moves_sent()
            check(len(sent) == 1, f"{typed!r} in {field}: sent {sent[1:]} (the page shows {shown!r})")
            check(shown == "not sent: " + refusal, f"{typed!r} in {field}: the page shows {shown!r}")
            check(await page.eval("document.getElementById('move-result').classList.contains('error')"),
                  f"{typed!r} in {field}: the refusal is not shown as an error")
            kept = await page.eval(f"document.querySelector({json.dumps(field)}).value")
            check(kept == typed, f"{typed!r} in {field}: the field shows {kept!r}")
        kin = await page.eval("rpc('get_kin_data').then((k) => JSON.stringify(k))")
        q = json.loads(kin).get("actual_joint_pose", [])
        check(len(q) > 1 and abs(q[1] - 0.3) < 1e-3, f"joint 2 left 0.3: {q}")
        running = await page.eval("rpc('get_running_motion').then((r) => (r && r.id) || 0)")
        check(running == to_03, f"another motion ran after the refusals: {running} (the 0.3 move was {to_03})")
        check(movej_logged() == logged, f"the daemon logged joint moves after the refusals: {movej_logged()[2:]}")
        for selector, text in good:
            await page.eval(f"document.querySelector({json.dumps(selector)}).value = {json.dumps(text)}")

        # Every joint field has been edited (the form's first move): each says so, in its label (so in the name a
        # screen reader reads) and its look, and the user takes the arm's value again by the field's "arm value"
        # button, by Escape in the field, or for all fields at once (the page used to offer none of this: an
        # edited field kept its text for good, and the next Move sent it again).
        async def field_state(i):
            """Joint i's field: its text, whether it is marked edited, its mark and its button shown."""
            return await page.eval(f"""(el => {{
                const box = el.closest('.joint-field');
                const shown = (e) => e !== null && e.getClientRects().length > 0;
                return [el.value, el.hasAttribute('data-edited'), shown(box.querySelector('.edited-mark')),
                        shown(box.querySelector('.take-arm'))];
            }})(document.getElementById('move-j{i}'))""")

        async def arm_value(i):
            return await page.eval(f"formValue(lastJoints[{i}])")

        await type_into("#move-j1", "1.5")
        await type_into("#move-j2", "2")
        for i in range(6):
            got = await field_state(i)
            check(got[1:] == [True, True, True], f"J{i + 1}'s edited field (text, edited, mark, button): {got}")
        check(await ax_name(page, "#move-j1") == "J2 edited", f"J2's name: {await ax_name(page, '#move-j1')!r}")
        check(await page.eval("!document.getElementById('btn-take-all').hidden"), "no button for all fields")
        await click(page, "take-j1")
        got = await field_state(1)
        check(got == [await arm_value(1), False, False, False] and got[0] == "0.300",
              f"J2's field after its button (text, edited, mark, button): {got}")
        check(await ax_name(page, "#move-j1") == "J2", f"J2's name once it follows the arm: "
                                                       f"{await ax_name(page, '#move-j1')!r}")
        check(await page.eval("document.activeElement.id") == "move-j1", "the focus left J2's field")
        await page.eval("document.getElementById('move-j2').focus()")
        await press_key(page, "Escape", "Escape", 27)
        got = await field_state(2)
        check(got == [await arm_value(2), False, False, False] and got[0] == "0.700",
              f"J3's field after Escape (text, edited, mark, button): {got}")
        await page.eval("document.getElementById('btn-take-all').click()")
        shown = [await field_state(i) for i in range(6)]
        arm = [await arm_value(i) for i in range(6)]
        check(shown == [[v, False, False, False] for v in arm], f"the fields after all were taken: {shown}, arm {arm}")
        check(await page.eval("document.getElementById('btn-take-all').hidden"), "the button for all fields stays")

        # An upload of a small file and a 3.5 MB one: the server reads 2 MiB of the body, stores the files whole
        # within it and answers with their paths; the page says of each file whether it was stored, which one was
        # not and why, and lists the stored one.
        await page.eval("""(() => {
            const files = new DataTransfer();
            files.items.add(new File(['print(3)\\n'], 'small.lua'));
            files.items.add(new File([new Uint8Array(3500000).fill(120)], 'big.bin'));
            document.getElementById('upload-input').files = files.files;
            document.querySelector('#upload-form [type=submit]').click();
        })()""")
        await page.wait_for("[...document.querySelectorAll('#files a')].some((a) => a.textContent === 'small.lua')",
                            "small.lua in the list of files")
        shown = await page.eval("(document.getElementById('upload-result') || {}).textContent")
        check(shown == "upload: stored small.lua; big.bin not stored: the upload is over the server's limit of 2 MiB",
              f"the upload's outcome shown: {shown!r}")
        check(await page.eval("document.getElementById('upload-result').classList.contains('error')"),
              "the refused upload is not shown as an error")
        listed = await page.eval("[...document.querySelectorAll('#files a')].map((a) => a.textContent)")
        check("big.bin" not in listed, f"files listed: {listed}")
        with open(os.path.join(store, "small.lua")) as f:
            check(f.read() == "print(3)\n", "small.lua's content")
        check(not os.path.exists(os.path.join(store, "big.bin")), "a cut-off part left a file")

        # Files the server stores under another name (it keeps a name's last component after a backslash and
        # writes a tab as "_") are reported stored, under that name; a quote is kept. A file just under 2 MiB
        # whose upload, wrapped in its multipart body, is over the limit is named with the limit as the reason.
        async def upload_files(files):
            await page.eval("document.getElementById('upload-result').textContent = ''")
            await page.eval(f"""(() => {{
                const files = new DataTransfer();
                for (const [name, size] of {json.dumps(files)})
                    files.items.add(new File([new Uint8Array(size).fill(120)], name));
                document.getElementById('upload-input').files = files.files;
                document.querySelector('#upload-form [type=submit]').click();
            }})()""")
            return await page.wait_for("(t => t !== '' && t !== 'uploading…' && t)"
                                       "(document.getElementById('upload-result').textContent)", "the upload's outcome")

        shown = await upload_files([['q"uote.txt', 3], ['back\\slash.txt', 4], ['tab\there.txt', 5]])
        check(shown == 'stored q"uote.txt, back\\slash.txt as slash.txt, tab\there.txt as tab_here.txt',
              f"the odd names' outcome shown: {shown!r}")
        for name, size in (('q"uote.txt', 3), ("slash.txt", 4), ("tab_here.txt", 5)):
            check(os.path.getsize(os.path.join(store, name)) == size, f"{name} as stored")
        shown = await upload_files([["near.bin", (2 << 20) - 64]])
        check(shown == "upload: near.bin not stored: the upload is over the server's limit of 2 MiB",
              f"the outcome of a file just under the limit: {shown!r}")
        check(not os.path.exists(os.path.join(store, "near.bin")), "near.bin was stored")
        # Several files, one of them not stored: each is named, the stored ones with the name the server chose
        # (the page used to name only the one not stored).
        shown = await upload_files([["small.lua", 3], ["q\"uote.txt", 2], ["big.bin", 3500000], ["empty.txt", 0]])
        told = re.fullmatch(r"upload: stored small\.lua as (small\.lua_\d{14}), q\"uote\.txt as (q\"uote\.txt_\d{14}); "
                            r"big\.bin not stored: the upload is over the server's limit of 2 MiB; stored empty\.txt",
                            shown)
        check(told, f"a mixed upload's outcome shown: {shown!r}")
        for name, size in ((told[1], 3), (told[2], 2), ("empty.txt", 0)):
            check(os.path.getsize(os.path.join(store, name)) == size, f"{name} as stored")

        # A file name of 254 characters in one word, listed: it wraps, and the page fits the window, also a phone's
        # of 320 px (the name widened the page to 2,018 px, and at 320 px the cards needed 354 px).
        long_name = "n" * 250 + ".lua"
        shown = await upload_files([[long_name, 3]])
        check(shown == "stored " + long_name, f"the long name's upload: {shown!r}")
        await page.wait_for(f"[...document.querySelectorAll('#files a')].some((a) => a.textContent === "
                            f"{json.dumps(long_name)})", "the long name in the list of files")
        for width in (None, 320):
            if width is not None:
                await page.send("Emulation.setDeviceMetricsOverride", width=width, height=900, deviceScaleFactor=1,
                                mobile=False)
                await page.wait_for(f"window.innerWidth === {width}", f"the window {width} px wide")
            # The width the page has is the window's less a vertical scroll bar.
            wide = await page.eval("""(() => {
                const width = document.documentElement.clientWidth;
                const over = [...document.querySelectorAll('body *')].filter(
                    (el) => el.getBoundingClientRect().right > width + 0.5).map((el) => el.id || el.tagName);
                return [document.documentElement.scrollWidth, width, window.innerWidth, over.slice(0, 8)];
            })()""")
            check(wide[0] <= wide[1] <= (width or wide[2]),
                  f"the page is {wide[0]} px wide in {wide[1]} px of a window of {wide[2]} px; past it: {wide[3]}")
        await screenshot(page, os.path.join(out_dir, "narrow.png"), whole=True)
        await page.send("Emulation.clearDeviceMetricsOverride")
        await page.wait_for("window.innerWidth > 320", "the window as it was")

        # A fast joint move with no constraint runs joint 1 into its position limit on the simulated arm, which
        # stops it (JOINT_LIMIT, before any speed check trips); the page says why beside the state. The speed is
        # held far longer than the way to the limit takes: a loaded machine runs fewer control cycles in a second.
        sent = await page.eval("rpc('speed_joint', [{speed: {joint: [30, 0, 0, 0, 0, 0]}, "
                               "param: {acc: 200, time: 30, constrained: false}}])"
                               ".then((r) => JSON.stringify(r), (e) => 'error: ' + e.message)")
        check(not sent.startswith("error"), f"speed_joint: {sent}")
        await page.wait_for("document.getElementById('robot-state').textContent === 'ESTOP'", "ESTOP")
        await page.wait_for("document.getElementById('robot-why').textContent !== ''",
                            "the reason of the emergency stop")
        why = await page.text("robot-why")
        reason = await page.eval("rpc('get_estop_reason').then((r) => JSON.stringify(r))")
        check(why == "joint limit reached" and reason == '{"reason":"JOINT_LIMIT"}',
              f"reason shown: {why!r}, get_estop_reason: {reason}")
        # A Move in the emergency stop (joint 1 within its limits): the daemon's words, and what to press beside
        # them.
        await type_into("#move-j0", "6")
        shown = await press_move_sent(page)
        hint = await page.text("move-hint")
        check(shown == "move_joint: cmd error: Faild(ArmDisable)" and
              hint == f"The arm is in emergency stop (joint limit reached): {PRESS_ON}.",
              f"a Move in ESTOP: the page shows {shown!r}, hint {hint!r}")
        await asyncio.sleep(0.5)
        path = os.path.join(out_dir, "console.png")
        await screenshot(page, path)
        print(f"screenshot: {path} (joint feed: {feed})")

        # The emergency stop from the keyboard: Space on the focused button sends it, and the focus stays on the
        # button, so Space pressed once more sends another (the button used to lose the focus to the page while
        # its call ran). The daemon logs both.
        stops = stops_in(d)
        await page.eval("document.getElementById('btn-estop').focus()")
        for n in (1, 2):
            await page.eval("document.getElementById('last-result').textContent = ''")
            await page.send("Input.dispatchKeyEvent", type="keyDown", key=" ", code="Space", text=" ",
                            windowsVirtualKeyCode=32)
            await page.send("Input.dispatchKeyEvent", type="keyUp", key=" ", code="Space", windowsVirtualKeyCode=32)
            await page.wait_for("document.getElementById('last-result').textContent.startsWith('estop: ')",
                                f"the answer to emergency stop {n}")
            focused = await page.eval("document.activeElement && (document.activeElement.id || "
                                      "document.activeElement.tagName)")
            check(focused == "btn-estop", f"after emergency stop {n} the focus is on {focused!r}")
        sent = await page.eval("window.seen.sent.filter((m) => m.method === 'estop').length")
        check(sent == 2, f"{sent} emergency stops left the page")
        logged = await stops_logged(d, stops + 2) - stops
        check(logged == 2, f"the daemon logged {logged} emergency stops")

        # Another client makes the arm ready: the hint written for the emergency stop goes.
        hint = await page.text("move-hint")
        check(hint.startswith("The arm is in emergency stop"), f"the hint in the emergency stop: {hint!r}")
        check("error" not in await asyncio.to_thread(call, 3020, "start_sys"), "another client's start_sys")
        await page.wait_for("document.getElementById('robot-state').textContent === 'IDLE'", "IDLE again")
        hint = await page.text("move-hint")
        check(hint == "", f"the hint once another client made the arm ready: {hint!r}")
        return motion


def chromium_or_skip():
    chromium = find_chromium()
    if chromium is None:
        print("skipped: no chromium (scripts/setup installs it)")
        sys.exit(77)
    return chromium


def start_browser(chromium, root, url):
    """A headless Chromium showing `url`, its DevTools on port 9222."""
    profile = os.path.join(root, "chromium-profile")
    return subprocess.Popen([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--disable-dev-shm-usage", "--remote-debugging-port=9222", "--remote-allow-origins=*",
                             f"--user-data-dir={profile}", "--window-size=1280,900", url],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def end_browser(browser):
    # The browser's helpers (renderer, crash handler) write to the profile too: end the whole group, and wait for
    # every one of them before the data root is removed.
    try:
        os.killpg(browser.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    browser.wait()
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            os.killpg(browser.pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)


def daemon_says(d):
    """What the daemon says of the arm, and the end of its log, for a failed case's message."""
    try:
        states = [call(3020, m).get("result") for m in ("get_robot_state", "get_estop_reason", "get_kin_data")]
    except Failed as e:
        states = str(e)
    return f"the daemon says {states}; its log ends:\n{d.output()[-4000:]}"


def case_ui(root):
    needs_root()
    chromium = chromium_or_skip()
    out_dir = os.environ.get("ORVIK_E2E_OUT") or root
    os.makedirs(out_dir, exist_ok=True)
    d = Daemon(root, ["-s"], realtime=False)
    browser = None
    try:
        wait_served(d, 3020)
        wait_web(d)
        browser = start_browser(chromium, root, WEB + "/")
        try:
            motion = asyncio.run(drive_console(9222, out_dir, d, os.path.join(root, "data/user/file")))
        except Failed as e:
            raise Failed(f"{e}; {daemon_says(d)}") from None
        # The move the page started reached the robot and ran to its end.
        r = call(3020, "get_motion_state", [{"id": motion}])
        check(r.get("result", {}).get("state") == "FINISHED", f"motion {motion}: {r}")
    finally:
        if browser is not None:
            end_browser(browser)
        d.kill()


class Forwarder:
    """A forwarder of WebSocket connections to the daemon's port 3030 that can hold what either side sends while
    both TCP connections stay open: a stalled link. Each direction passes through a gate; while a gate is closed
    the bytes are read and held in order, and go on when it opens. The HTTP upgrade (each side's first header)
    passes whatever the gates, so the page's WebSocket opens and then waits for its first frames. A cut ends every
    connection at once, what is held in them dropped: a lost link."""

    def __init__(self, port):
        self.port = port
        self.to_daemon = asyncio.Event()
        self.to_page = asyncio.Event()
        self.to_daemon.set()
        self.to_page.set()
        self.tasks = []
        self.links = []  # (the page's writer, the daemon's writer, their pumps) of each open connection

    async def start(self):
        self.server = await asyncio.start_server(self._connection, "127.0.0.1", self.port)

    def hold(self, to_page=True, to_daemon=True):
        if to_page:
            self.to_page.clear()
        if to_daemon:
            self.to_daemon.clear()

    def release(self):
        self.to_page.set()
        self.to_daemon.set()

    def cut(self):
        for page_w, daemon_w, pumps in self.links:
            for t in pumps:
                t.cancel()
            page_w.transport.abort()
            daemon_w.transport.abort()
        self.links = []

    async def _connection(self, page_r, page_w):
        try:
            daemon_r, daemon_w = await asyncio.open_connection("127.0.0.1", 3030)
        except OSError:
            page_w.close()  # the daemon is gone: so is the page's connection
            return
        pumps = [asyncio.ensure_future(self._pump(page_r, daemon_w, self.to_daemon)),
                 asyncio.ensure_future(self._pump(daemon_r, page_w, self.to_page))]
        self.tasks += pumps
        self.links.append((page_w, daemon_w, pumps))

    @staticmethod
    async def _pump(reader, writer, gate):
        held = asyncio.Queue()  # (passes whatever the gate, bytes); None for the end of the input

        async def read():
            header = b""  # until the first header has passed
            while True:
                try:
                    data = await reader.read(65536)
                except OSError:
                    data = b""  # reset: the end as well
                if header is not None:
                    header += data
                    end = header.find(b"\r\n\r\n")
                    if end < 0 and data:
                        continue
                    cut = end + 4 if end >= 0 else len(header)
                    await held.put((True, header[:cut]))
                    if header[cut:]:
                        await held.put((False, header[cut:]))
                    header = None
                elif data:
                    await held.put((False, data))
                if not data:
                    await held.put((False, None))
                    return

        reading = asyncio.ensure_future(read())
        try:
            while True:
                free, data = await held.get()
                if not free:
                    await gate.wait()
                if data is None:
                    break
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        finally:
            reading.cancel()
            writer.close()


async def drive_link(port, root, daemons, forwarder, out_dir):
    d = daemons[0]
    import websockets
    async with websockets.connect(await page_target(port), max_size=None) as ws:
        page = Page(ws)
        await page.send("Runtime.enable")
        await page.send("Page.enable")
        # The page's WebSocket goes through the forwarder, and the page records every message it sends.
        await page.send("Page.addScriptToEvaluateOnNewDocument", source=f"""(() => {{
            const Real = WebSocket;
            window.WebSocket = class extends Real {{
                constructor(url, protocols) {{ super(String(url).replace(':3030', ':{forwarder.port}'), protocols); }}
            }};
            window.seen = {{sent: []}};
            const send = Real.prototype.send;
            Real.prototype.send = function (data) {{
                try {{ window.seen.sent.push(JSON.parse(data)); }} catch (e) {{}}
                return send.call(this, data);
            }};
        }})()""")

        async def moves_sent():
            return await page.eval("window.seen.sent.filter((m) => m.method === 'move_joint')"
                                   ".map((m) => m.params[0].pose.joint.joint)")

        def movej_logged():
            return re.findall(r"velmar::cmd::motion - movej\(.*", d.output())

        async def rpc(method, params=None):
            """A call of another client, over HTTP: the page's link is not involved."""
            r = await asyncio.to_thread(call, 3020, method, params)
            check("error" not in r, f"{method}: {r}")
            return r["result"]

        async def move_j1_j2(j1, j2):
            m = await rpc("move_joint", [{"pose": {"kind": "JOINT", "joint": {"joint": [j1, j2, 0, 0, 0, 0]}},
                                          "param": {"velocity": 2, "acc": 4}}])
            await rpc("wait_move", [{"id": m["id"]}])

        def fields():
            return page.eval("[...document.querySelectorAll('#move-joints input')].map((el) => el.value)")

        async def press_move():
            """Presses Move; what the page shows once it shows something or a move has left it."""
            sent = len(await moves_sent())
            await page.eval("document.getElementById('move-result').textContent = ''; "
                            "document.getElementById('btn-move').click()")
            await page.wait_for("document.getElementById('move-result').textContent !== '' || "
                                f"window.seen.sent.filter((m) => m.method === 'move_joint').length > {sent}",
                                "the move form's outcome")
            return await page.text("move-result")

        async def press_move_live():
            """Presses Move at a moment the page holds the arm's values as live (a loaded machine may let them
            go stale for a moment); what the page shows once a move has left it, or once it shows something."""
            sent = len(await moves_sent())
            await page.eval("document.getElementById('move-result').textContent = ''")
            await page.wait_for("jointsNotLive(performance.now()) === null && "
                                "(document.getElementById('btn-move').click(), true)", "live values to press Move")
            await page.wait_for("document.getElementById('move-result').textContent !== '' || "
                                f"window.seen.sent.filter((m) => m.method === 'move_joint').length > {sent}",
                                "the move form's outcome")
            return await page.text("move-result")

        async def refused_move(what, refusal):
            sent = len(await moves_sent())
            shown = await press_move()
            check(len(await moves_sent()) == sent, f"{what}: sent {(await moves_sent())[sent:]}")
            check(shown == "not sent: " + refusal, f"{what}: the page shows {shown!r}")

        await rpc("start_sys")
        await move_j1_j2(1.0, 0.5)

        # The first values come late: until they do, a Move sends nothing, and a field typed meanwhile keeps
        # what was typed when they come. (The page used to send its initial zeros.)
        forwarder.hold(to_page=True, to_daemon=False)
        await page.send("Page.navigate", url=WEB + "/")
        await page.wait_for("window.seen.sent.some((m) => m.method === 'sub_kin_data')",
                            "the page's WebSocket to open")
        await type_text(page, "#move-j2", "0.2")
        await refused_move("a Move before the first values", "J1, J2, J4, J5, J6 have no live value from the arm")
        forwarder.release()
        await page.wait_for("document.getElementById('move-j0').value === '1.000'", "J1's field to show the arm")
        got = await fields()
        check(got == ["1.000", "0.500", "0.2", "0.000", "0.000", "0.000"], f"the fields with the first values: {got}")

        # Another client moves the arm: a field the user has not edited follows it, and Move sends the arm's
        # value for it, beside the one typed. (The page used to send J1 as it was at load.)
        await move_j1_j2(1.2, 0.5)
        await page.wait_for("document.getElementById('joint-0').textContent === '1.2000'", "J1 shown at 1.2")
        got = await fields()
        check(got[:3] == ["1.200", "0.500", "0.2"], f"the fields once the arm moved: {got}")
        before = len(movej_logged())
        await type_text(page, "#move-j1", "0.4")
        shown = await press_move_live()
        check(await moves_sent() == [[1.2, 0.4, 0.2, 0, 0, 0]],
              f"sent: {await moves_sent()}, the page shows {shown!r}, the fields {await fields()}")
        shown = await page.wait_for("/^motion id \\d+$/.test(document.getElementById('move-result').textContent) "
                                    "&& document.getElementById('move-result').textContent", "the move's id")
        await rpc("wait_move", [{"id": int(shown.split()[-1])}])
        check(len(movej_logged()) == before + 1, f"the daemon's joint moves: {movej_logged()[before:]}")

        # The link stalls (the TCP connection open, nothing passing either way) while another client moves the
        # arm: the page says so within a few of the feed's periods and shows nothing as live; a Move of a joint
        # left to the arm is refused; the two Emergency stop presses are sent, and said to be unanswered until
        # their answers come with the link.
        forwarder.hold()
        await rpc("move_joint", [{"pose": {"kind": "JOINT", "joint": {"joint": [2.0, 0.4, 0.2, 0, 0, 0]}},
                                  "param": {"velocity": 0.5, "acc": 4}}])
        await page.wait_for("document.getElementById('conn').textContent.startsWith('no data for ')",
                            "the page to say the link is silent")
        shown = await page.eval("JSON.stringify([...['robot-state', 'feed', 'robot-why']"
                                ".map((id) => document.getElementById(id).textContent), "
                                "document.body.classList.contains('stale')])")
        state, feed, why, stale = json.loads(shown)
        check(state == "–" and feed.startswith("not live: no data for ") and why.startswith("no data for ") and stale,
              f"the page over a stalled link shows {shown}")
        await refused_move("a Move over the stall", "J1, J4, J5, J6 have no live value from the arm")
        # The Emergency stop looks ready to press while its presses wait for their answers, as before them (it used
        # to look disabled: half opacity, the default cursor).
        look = ("(s => [s.opacity, s.cursor, s.backgroundColor, s.color])"
                "(getComputedStyle(document.getElementById('btn-estop')))")
        ready = await page.eval(look)
        await page.eval("document.getElementById('btn-estop').click(); document.getElementById('btn-estop').click()")
        await page.wait_for("document.getElementById('unanswered').textContent.startsWith("
                            "'estop not answered for ') && "
                            "document.getElementById('unanswered').textContent.endsWith(' (2 presses)')",
                            "the page to say the stops are not answered")
        sent = await page.eval("window.seen.sent.filter((m) => m.method === 'estop').length")
        check(sent == 2, f"{sent} emergency stops left the page")
        waiting = await page.eval(look)
        marked = await page.eval("document.getElementById('btn-estop').getAttribute('aria-disabled')")
        check(waiting == ready and ready[:2] == ["1", "pointer"] and marked is None,
              f"the Emergency stop while its presses wait: {waiting} (aria-disabled {marked}), before them: {ready}")
        await screenshot(page, os.path.join(out_dir, "stalled.png"))
        stops = stops_in(d)
        check(stops == 0, "an emergency stop went through the stalled link")
        forwarder.release()
        await page.wait_for("document.getElementById('unanswered').textContent === '' && "
                            "/^estop: \\{\\} \\(answered after [0-9.]+ s\\)$/"
                            ".test(document.getElementById('last-result').textContent)",
                            "the late answers to be shown")
        await page.wait_for("document.getElementById('conn').textContent === 'connected' && "
                            "document.getElementById('robot-state').textContent === 'ESTOP'",
                            "the page live again")
        logged = await stops_logged(d, 2)
        check(logged == 2, f"the daemon logged {logged} emergency stops")

        # The link stalls again, Emergency stop is pressed twice, Stop and "Power on + enable" once, and the link is
        # lost before any answer: the page names each press cut off, once, and none as answered (it showed the
        # last press's outcome alone, "answered after" it was cut off, and the others vanished).
        forwarder.hold()
        presses = ("btn-estop", "btn-estop", "btn-stop", "btn-on")
        pressed = "window.seen.sent.filter((m) => ['estop', 'stop', 'start_sys'].includes(m.method)).length"
        sent = await page.eval(pressed)
        await page.eval(f"{json.dumps(presses)}.forEach((id) => document.getElementById(id).click())")
        check(await page.eval(pressed) == sent + len(presses), "the presses did not leave the page")
        forwarder.cut()
        await page.wait_for("document.getElementById('btn-on').getAttribute('aria-disabled') === null",
                            "the presses' outcome")
        shown = await page.eval("[document.getElementById('last-result').textContent, "
                                "document.getElementById('unanswered').textContent]")
        check(shown == ["not answered, the connection closed: estop (2 presses), stop, start_sys", ""],
              f"the presses cut off: the page shows {shown}")
        forwarder.release()
        await page.wait_for("document.getElementById('conn').textContent === 'connected' && "
                            "document.getElementById('robot-state').textContent === 'ESTOP'",
                            "the page live once more")

        # The exit: the page says the daemon is going as soon as the web server says so, in place of a frozen
        # MOVING, and gone once its socket has closed.
        await rpc("start_sys")
        await page.wait_for("document.getElementById('robot-state').textContent === 'IDLE'", "IDLE after the stop")
        await rpc("move_joint", [{"pose": {"kind": "JOINT", "joint": {"joint": [0, 0, 0, 0, 0, 0]}},
                                  "param": {"velocity": 0.1, "acc": 1}}])
        await page.wait_for("document.getElementById('robot-state').textContent === 'MOVING'", "MOVING")
        status, _, body = curl(WEB + "/exiting")
        check(status == 200 and json.loads(body) == {"exiting": False}, f"/exiting before the exit: {status} {body!r}")
        d.proc.send_signal(signal.SIGINT)
        await page.wait_for("document.getElementById('conn').textContent === 'daemon exiting'",
                            "the page to say the daemon is exiting")
        status, _, body = curl(WEB + "/exiting")
        check(status == 200 and json.loads(body) == {"exiting": True}, f"/exiting in the exit: {status} {body!r}")
        shown = await page.eval("JSON.stringify(['robot-state', 'robot-why', 'feed']"
                                ".map((id) => document.getElementById(id).textContent))")
        check(json.loads(shown) == ["–", "the daemon is exiting (last state MOVING)",
                                    "not live: the daemon is exiting"], f"the page in the exit shows {shown}")
        await screenshot(page, os.path.join(out_dir, "exiting.png"))
        await refused_move("a Move in the exit", "J1, J4, J5, J6 have no live value from the arm")
        await asyncio.to_thread(d.wait_exit, e2e.GRACE + NEVER)
        await page.wait_for("document.getElementById('conn').textContent === 'daemon gone'",
                            "the page to say the daemon is gone")
        why = await page.text("robot-why")
        check(why == "the daemon is gone (last state MOVING)", f"the page after the exit shows {why!r}")

        # A daemon started again, on a joint limits record that does not decode: the page left open connects to it
        # and is live again.
        record = e2e.store_path(root, "/data/user/cfg", "safe/joint_limit")
        os.makedirs(os.path.dirname(record), exist_ok=True)
        with open(record, "w") as f:
            f.write('[{"min_position": ')
        again = Daemon(root, ["-s"], realtime=False)
        daemons.append(again)
        await asyncio.to_thread(wait_served, again, 3020)
        await page.wait_for("document.getElementById('conn').textContent === 'connected' && "
                            "document.getElementById('robot-state').textContent !== '–' && "
                            "document.getElementById('feed').textContent === 'live'", "the page live with the new daemon")

        # Every motion is held until joint limits are set: a Move is refused in the daemon's words, and from then on
        # the page shows the hold and its reason, also once another outcome has taken the move's place (the page
        # used to show the words only until the next Move), until a client sets the joint limits.
        words = ("the stored joint limits are not in force (its record does not decode): the robot takes no motion "
                 "until joint limits are set (set_joints_limit)")
        await press_move_live()
        shown = await page.wait_for("document.getElementById('move-result').textContent", "the move's outcome")
        check(shown == "move_joint: error: " + words, f"a Move under the hold: the page shows {shown!r}")
        held = await page.text("motion-hold")
        check(held == "Every motion is held: " + words, f"the hold shown: {held!r}")
        await type_text(page, "#move-j2", "0,2")
        await refused_move("a Move under the hold", "J3 is not a number")
        await type_text(page, "#move-j2", "0.2")
        held = await page.text("motion-hold")
        check(held == "Every motion is held: " + words, f"the hold once another outcome was shown: {held!r}")
        await screenshot(page, os.path.join(out_dir, "held.png"))

        # The daemon is killed, and another starts on the same root without the hold (its record gone): the banner
        # goes with the link, and the page connected to the new daemon shows none (the page kept it as long as no
        # daemon had said it was exiting, beside the new daemon's state).
        async def restart(holds):
            daemons[-1].kill()
            await page.wait_for("document.getElementById('conn').textContent === 'disconnected'",
                                "the page to lose the killed daemon")
            held = await page.text("motion-hold")
            check(held == "", f"the banner once the link was lost: {held!r}")
            if holds:
                with open(record, "w") as f:
                    f.write('[{"min_position": ')
                open(factor_record, "w").close()
            else:
                os.remove(record)
            daemons.append(Daemon(root, ["-s"], realtime=False))
            await asyncio.to_thread(wait_served, daemons[-1], 3020)
            await page.wait_for("document.getElementById('conn').textContent === 'connected' && "
                                "document.getElementById('robot-state').textContent !== '–' && "
                                "document.getElementById('feed').textContent === 'live'",
                                "the page live with the new daemon")
            held = await page.text("motion-hold")
            check(held == "", f"the banner with a new daemon that has refused nothing: {held!r}")

        factor_record = e2e.store_path(root, "/data/user/cfg", "kinematic/velocity_factor")
        await restart(holds=False)
        # Another daemon that holds, for its joint limits and for an empty velocity factor record: its first refusal
        # shows the banner again.
        await restart(holds=True)
        await press_move_live()
        shown = await page.wait_for("document.getElementById('move-result').textContent", "the move's outcome")
        check(shown == "move_joint: error: " + words, f"a Move under the new daemon's hold: the page shows {shown!r}")
        held = await page.text("motion-hold")
        check(held == "Every motion is held: " + words, f"the new daemon's hold shown: {held!r}")
        # The page knows the limits in force under the hold; another client sets the joint limits.
        await page.wait_for("hold.value !== null", "the page to know the limits under the hold")
        limits = await rpc("get_joints_limit")
        limits["joints"][1]["max_position"] = 3.0
        await rpc("set_joints_limit", [{"joints": limits["joints"]}])
        await page.wait_for("document.getElementById('motion-hold').textContent === ''",
                            "the page to drop the hold once the limits are set")
        # The velocity factor still holds: the next Move shows its hold (the page knew only the limits' words and
        # showed no banner), until another client sets the factor.
        words = ("the stored velocity factor is not in force (its record does not decode): the robot takes no motion "
                 "until the velocity factor is set (set_kin_factor)")
        await press_move_live()
        shown = await page.wait_for("document.getElementById('move-result').textContent === 'move_joint: error: ' + "
                                    f"{json.dumps(words)} && document.getElementById('move-result').textContent",
                                    "the Move refused for the velocity factor")
        held = await page.text("motion-hold")
        check(held == "Every motion is held: " + words, f"the velocity factor's hold shown: {held!r}")
        await page.wait_for("hold.value !== null", "the page to know the velocity factor under the hold")
        await rpc("set_kin_factor", {"args": {"speed_factor": 50}})
        await page.wait_for("document.getElementById('motion-hold').textContent === ''",
                            "the page to drop the hold once the velocity factor is set")


def case_ui_link(root):
    """The console over a link that delays its first frames, then stalls, then is lost; a daemon that exits, and
    others started on the same root after it, two of them killed."""
    needs_root()
    chromium = chromium_or_skip()
    out_dir = os.environ.get("ORVIK_E2E_OUT") or root
    os.makedirs(out_dir, exist_ok=True)
    d = Daemon(root, ["-s"], realtime=False)
    daemons = [d]
    browser = None
    try:
        wait_served(d, 3020)
        wait_web(d)
        browser = start_browser(chromium, root, "about:blank")

        async def run():
            forwarder = Forwarder(3090)
            await forwarder.start()
            try:
                await drive_link(9222, root, daemons, forwarder, out_dir)
            finally:
                forwarder.release()
                for t in forwarder.tasks:
                    t.cancel()

        try:
            asyncio.run(run())
        except Failed as e:
            last = daemons[-1]
            raise Failed(f"{e}; {daemon_says(last) if last.proc.poll() is None else last.output()[-4000:]}") from None
    finally:
        if browser is not None:
            end_browser(browser)
        for one in daemons:
            one.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-web-e2e-")


if __name__ == "__main__":
    sys.exit(main())
