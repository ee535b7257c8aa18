"""End-to-end cases of what may hold the JSON-RPC ports' places: orvikd in simulation-only mode under a temporary
data root, clients that leave in the middle of a call that never ends (wait_signal) by closing normally (also with
a further request sent behind the call), clients that fill the WebSocket port while the daemon's own Lua states
still connect to it, clients of one address that hold their share while another address still gets in, a flood
of refused connections beside another client's logged calls, refused clients that still get their 429
when their header is slow or another address keeps many refused connections open, a slow WebSocket reader of
many notifications beside one that reads nothing, and what the WebSocket connections of one address hold for their
clients (readers held back, never dropped; those that read nothing dropped). Several loopback addresses (127.0.0.0/8) stand for several
machines.
Usage: rpc_holds_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import asyncio
import base64
import http.client
import json
import os
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import check, eventually, tcp_sockets  # noqa: E402
from data_e2e import rss  # noqa: E402
from lua_e2e import MUL, Client, start  # noqa: E402

HTTP = 3020
WS = 3030
# A wait that never ends: signal 7 is never set above 1000.
WAIT = {"jsonrpc": "2.0", "id": 1, "method": "wait_signal", "params": [{"key": 7, "value": 1000, "relation": "GTE"}]}
GET = '{"jsonrpc":"2.0","id":2,"method":"get_robot_state"}'
MODBUS = 3050
MODBUS_SHARE = 32  # half of the daemon's 64 places on 3050 (its descriptor limit is raised to the hard limit)
SINGLE = 5180
SINGLE_SHARE = 16  # half of the 32 places of 5180


def post_bytes(body):
    """The bytes of a POST of `body` (text) on a kept-alive connection."""
    data = body.encode()
    return (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
            + str(len(data)).encode() + b"\r\n\r\n" + data)


def http_status(host, body=GET, timeout=e2e.NEVER):
    """The status of a POST of `body` to 3020 from local address `host` (None when the connection failed)."""
    c = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=timeout, source_address=(host, 0))
    try:
        c.request("POST", "/", body, {"Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        return r.status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        c.close()


def holders(host, n, port=HTTP):
    """n connections to `port` from `host`, each posting a wait_signal that never ends."""
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=e2e.NEVER, source_address=(host, 0))
        s.sendall(post_bytes(json.dumps(WAIT)))
        socks.append(s)
    return socks


def statuses(socks, seen):
    """The first line the daemon wrote on each of `socks` ("" while nothing came), kept in `seen` (a dict)."""
    for s in socks:
        if seen.get(s):
            continue
        s.setblocking(False)
        try:
            got = s.recv(65536) or b"<eof>"
        except BlockingIOError:
            got = b""
        except OSError:
            got = b"<reset>"
        finally:
            s.setblocking(True)
        seen[s] = got.split(b"\r\n", 1)[0].decode(errors="replace")
    return [seen[s] for s in socks]


async def ws_open(port, host="127.0.0.1"):
    """A WebSocket connection to `port` from local address `host`."""
    import websockets
    return await websockets.connect(f"ws://127.0.0.1:{port}/", local_addr=(host, 0), open_timeout=e2e.NEVER,
                                    close_timeout=2)


async def ws_status(port, host="127.0.0.1"):
    """The HTTP status a WebSocket upgrade from `host` got: 101 when it was accepted (then closed again)."""
    import websockets
    try:
        ws = await ws_open(port, host)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    await ws.close()
    return 101


async def served(ws, id_=3):
    await ws.send(json.dumps({"jsonrpc": "2.0", "id": id_, "method": "get_robot_state"}))
    r = json.loads(await asyncio.wait_for(ws.recv(), e2e.NEVER))
    return r.get("id") == id_ and "result" in r


async def fill(port, hosts, per_host, request=None):
    """per_host WebSocket connections from each of `hosts`, each with `request` sent when given."""
    held = []
    for host in hosts:
        for _ in range(per_host):
            ws = await ws_open(port, host)
            if request is not None:
                await ws.send(json.dumps(request))
            held.append(ws)
    return held


def case_rpc_half_close(root):
    """100 HTTP clients post a wait_signal that never ends and close normally (their sending side first, then the
    socket): each is taken as gone, so a new client is served at once and no socket stays in CLOSE_WAIT. Then
    100 WebSocket clients waiting the same way leave with a close frame or by ending their sending side: their
    places come back as well."""
    d = start(root)
    try:
        # Two addresses, each within its share of 50.
        socks = holders("127.0.0.2", 50) + holders("127.0.0.3", 50)
        time.sleep(0.5)
        r = e2e.post(HTTP, GET)
        check(r is not None and r[0] == 429, f"a client beyond 100 waiting calls: {r}")
        for s in socks:
            s.shutdown(socket.SHUT_WR)
            s.close()
        t0 = time.monotonic()
        r = e2e.post(HTTP, GET)
        check(r is not None and r[0] == 200, f"a new client after 100 clients closed mid-call: {r}")
        # Served, not after a time-out of the gone clients' calls (the wait for a signal never ends): a bound far
        # above a busy machine's latency and far below the header time of 60 s.
        check(time.monotonic() - t0 < 20, f"the new client waited {time.monotonic() - t0:.1f} s")
        check(eventually(lambda: tcp_sockets(HTTP, "08") == 0),
              f"{tcp_sockets(HTTP, '08')} sockets of {HTTP} stay in CLOSE_WAIT")

        async def ws_leave():
            held = await fill(WS, ["127.0.0.2", "127.0.0.3"], 50, WAIT)
            await asyncio.sleep(0.5)
            check(await ws_status(WS, "127.0.0.4") == 429, "a WebSocket client beyond 100 waiting calls")
            # Half leave with a close frame (the client waits up to 2 s for the answer, then drops the
            # connection), half end their sending side and keep the socket.
            await asyncio.gather(*(ws.close() for ws in held[::2]))
            for ws in held[1::2]:
                ws.transport.write_eof()
            await asyncio.sleep(0.3)  # the daemon sees the ends of input
            back = await fill(WS, ["127.0.0.5", "127.0.0.6"], 50)
            try:
                for ws in back[::10]:
                    check(await served(ws), "a new WebSocket client")
                check(await ws_status(WS, "127.0.0.4") == 429, "the places came back more than once")
            finally:
                for ws in held + back:
                    ws.transport.abort()
        asyncio.run(ws_leave())
        check(eventually(lambda: tcp_sockets(WS, "08") == 0),
              f"{tcp_sockets(WS, '08')} sockets of {WS} stay in CLOSE_WAIT")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_rpc_gone_behind_call(root):
    """100 connections from one address post a wait_signal that never ends, send a get_robot_state behind it
    half a second later and close normally: the address's share of 50 waits, the other 50 get 429 at once; once
    they have closed, their address is served again (the end of their input is seen behind the pipelined
    request), no socket of 3020 stays in CLOSE_WAIT, and another address was served throughout. The same on 3030:
    50 WebSocket clients of one address each fill their 32 calls in flight with such waits, send one more call,
    which is not read, and close: their address gets its 50 places again at once."""
    d = start(root)
    try:
        socks = holders("127.0.0.2", 100)
        time.sleep(0.5)
        for s in socks:
            try:
                s.sendall(post_bytes(GET))
            except OSError:
                pass  # refused: the daemon has answered 429 and closed
        check(eventually(lambda: http_status("127.0.0.2") == 429, 60), "127.0.0.2 was not held to its share")
        check(http_status("127.0.0.3") == 200, "another address was refused while 127.0.0.2 held its share")
        for s in socks:
            s.close()
        t0 = time.monotonic()
        check(eventually(lambda: tcp_sockets(HTTP, "08") == 0, 60),
              f"{tcp_sockets(HTTP, '08')} sockets of {HTTP} stay in CLOSE_WAIT")
        check(eventually(lambda: http_status("127.0.0.2") == 200, 60),
              "127.0.0.2 still refused after its waiting clients closed")
        print(f"127.0.0.2 served again {time.monotonic() - t0:.2f} s after its clients closed")
        check(http_status("127.0.0.3") == 200, "another address")

        async def ws_gone():
            held = await fill(WS, ["127.0.0.4"], 50)
            for ws in held:
                for _ in range(32):
                    await ws.send(json.dumps(WAIT))
            await asyncio.sleep(0.5)  # the daemon has read them: the one more arrives on its own
            for ws in held:
                await ws.send(json.dumps(WAIT))
            await asyncio.sleep(0.5)
            check(await ws_status(WS, "127.0.0.4") == 429, "127.0.0.4 beyond its share of 3030")
            for ws in held:
                ws.transport.close()
            # Well before the keep-alive ping of a connection from which nothing came for 30 s, whose write would
            # find the peer gone as well.
            end = time.monotonic() + e2e.NEVER
            while tcp_sockets(WS, "08") > 0 or await ws_status(WS, "127.0.0.4") != 101:
                check(time.monotonic() < end, f"{tcp_sockets(WS, '08')} sockets of {WS} stay in CLOSE_WAIT")
                await asyncio.sleep(0.2)
            back = await fill(WS, ["127.0.0.4"], 50)
            try:
                check(await served(back[-1]), "a WebSocket client of 127.0.0.4 after its clients closed")
            finally:
                for ws in back:
                    ws.transport.abort()
        asyncio.run(ws_gone())
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def read_replies(s, count, timeout=60):
    """The bodies of the next `count` HTTP answers on `s`, in the order they came."""
    s.settimeout(timeout)
    data, bodies = b"", []
    while len(bodies) < count:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = int(re.search(rb"(?i)content-length: *(\d+)", data[:head_end]).group(1))
            if len(data) >= head_end + 4 + length:
                bodies.append(data[head_end + 4:head_end + 4 + length].decode())
                data = data[head_end + 4 + length:]
                continue
        got = s.recv(65536)
        check(got, f"the connection ended after {len(bodies)} of {count} answers")
        data += got
    return bodies


def case_rpc_pipelined(root):
    """Requests pipelined behind a wait_signal (5, then 200 of them) are answered in order once another client
    sets the signal, on a connection that stays."""
    d = start(root)
    try:
        for key, n in ((8, 5), (9, 200)):
            s = socket.create_connection(("127.0.0.1", HTTP), timeout=10, source_address=("127.0.0.3", 0))
            wait = {"jsonrpc": "2.0", "id": 0, "method": "wait_signal",
                    "params": [{"key": key, "value": 1, "relation": "GTE"}]}
            s.sendall(post_bytes(json.dumps(wait)))
            time.sleep(0.5)
            s.sendall(b"".join(post_bytes(json.dumps({"jsonrpc": "2.0", "id": i, "method": "get_signal",
                                                      "params": [{"key": key}]})) for i in range(1, n + 1)))
            time.sleep(0.5)
            r = e2e.post(HTTP, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "set_signal",
                                           "params": [{"key": key, "value": 1}]}))
            check(r is not None and r[0] == 200 and '"result"' in r[1], f"set_signal: {r}")
            ids = [json.loads(b).get("id") for b in read_replies(s, n + 1)]
            check(ids == list(range(n + 1)), f"answers of {n} pipelined requests out of order: {ids}")
            s.close()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def refused_or_closed(status):
    """Whether the first line a refused connection got is what the daemon promises it: its 429, or nothing but
    the end of the connection when its place among the held refusals went to a newer one before its request
    came."""
    return status.startswith("HTTP/1.1 429") or status in ("<eof>", "<reset>")


def case_rpc_http_share(root):
    """100 connections from one address post a wait_signal that never ends and stay: 50 wait, the other 50 are
    refused (answered 429, the refusal logged as the address's share, or closed unanswered when the daemon held
    more of the address's refusals than it keeps and took one back before its request came), and another address
    is served while they wait."""
    d = start(root)
    socks = []
    try:
        socks = holders("127.0.0.2", 100)
        seen = {}
        check(eventually(lambda: sum(map(refused_or_closed, statuses(socks, seen))) >= 50, 60),
              f"127.0.0.2 was not held to its share: {statuses(socks, seen)}")
        time.sleep(2)
        for k in range(3):
            check(http_status(f"127.0.0.{3 + k}") == 200, f"127.0.0.{3 + k} refused while 127.0.0.2 holds its share")
        got = statuses(socks, seen)
        refused = sum(map(refused_or_closed, got))
        waiting = got.count("")
        answered = sum(st.startswith("HTTP/1.1 429") for st in got)
        print(f"of 100 clients of 127.0.0.2, {answered} were answered 429, {refused - answered} closed unanswered, "
              f"{waiting} wait")
        check((refused, waiting) == (50, 50), f"of 100 clients of 127.0.0.2, {refused} refused and {waiting} wait: "
                                              f"{got}")
        d.wait_line("WARN jsonrpc_server - jsonrpc client from 127.0.0.2 refused: its address holds 50 of the 100 "
                    "connections", 30)
        check(http_status("127.0.0.3") == 200, "another address while 127.0.0.2 holds its share")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        for s in socks:
            s.close()
        d.kill()


def case_rpc_refusal_flood(root):
    """One address holds its shares of 3050 and 5180 and connects and closes in a loop on both, each connection
    refused, while another address makes 300 set_item calls over 3020: each call's record is in the log, and the
    refusals of the flooding address are logged at most once a second per port (with their count)."""
    d = start(root)
    held = []
    try:
        e2e.wait_listens(d, MODBUS)
        for port, share in ((MODBUS, MODBUS_SHARE), (SINGLE, SINGLE_SHARE)):
            for _ in range(share):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=10,
                                                     source_address=("127.0.0.2", 0)))
        done = threading.Event()
        cycles = [0, 0]

        def flood(k, port):
            while not done.is_set():
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.2", 0)):
                        pass
                    cycles[k] += 1
                except OSError:
                    time.sleep(0.01)

        threads = [threading.Thread(target=flood, args=(k, port), daemon=True)
                   for k, port in enumerate((MODBUS, SINGLE))]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        keys = [f"flood{k:03d}x" for k in range(300)]
        conn = http.client.HTTPConnection("127.0.0.1", HTTP, timeout=30, source_address=("127.0.0.3", 0))
        try:
            time.sleep(1)  # the flood is under way
            for n, key in enumerate(keys):
                conn.request("POST", "/", json.dumps({"jsonrpc": "2.0", "id": n, "method": "set_item",
                                                      "params": {"args": {"key": key, "value": "v"}}}),
                             {"Content-Type": "application/json"})
                reply = json.loads(conn.getresponse().read())
                check(reply.get("result") == {}, f"set_item {key}: {reply}")
        finally:
            done.set()
            conn.close()
        for t in threads:
            t.join()
        took = time.monotonic() - t0
        d.wait_line(keys[-1], 60)
        time.sleep(1)  # the logger prints what it still holds
        out = d.output()
        missing = [k for k in keys if k not in out]
        lines = out.splitlines()
        refusals = {"3050": sum(bool(re.search(r"modbus client from 127\.0\.0\.2 refused", l)) for l in lines),
                    "5180": sum(bool(re.search(r"lua client from:127\.0\.0\.2:\d+ refused", l)) for l in lines)}
        print(f"{sum(cycles)} refused connections ({cycles[0]} on 3050, {cycles[1]} on 5180) in {took:.1f} s; "
              f"refusal lines {refusals}; set_item records missing: {len(missing)} of {len(keys)}")
        check(min(cycles) > 0, f"no refused connection on one port: {cycles}")
        check(not missing, f"{len(missing)} of {len(keys)} set_item records missing from the log, e.g. {missing[:5]}")
        for port, n in refusals.items():
            check(n <= took + 3, f"{n} refusal lines of 127.0.0.2 on {port} in {took:.1f} s")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        for s in held:
            s.close()
        d.kill()


def slow_status(host, seconds, parts=6):
    """The status line 3020 answers a POST of GET from local address `host` whose bytes are sent in `parts` parts
    over `seconds` ("" when the connection ended without an answer)."""
    data = post_bytes(GET)
    step = -(-len(data) // parts)
    try:
        with socket.create_connection(("127.0.0.1", HTTP), timeout=e2e.NEVER, source_address=(host, 0)) as s:
            for at in range(0, len(data), step):
                if at:
                    time.sleep(seconds / (parts - 1))
                s.sendall(data[at:at + step])
            got = b""
            while b"\r\n" not in got:
                more = s.recv(4096)
                if not more:
                    break
                got += more
            return got.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError:
        return ""


def case_rpc_refused_answered(root):
    """With 3020 full, three clients that send an ordinary POST header over 1, 2 and 3 s get their 429; then again
    while one address keeps 80 silent refused connections open (opening a new one for each the daemon closes),
    beside 40 ordinary requests of another address, each of which gets its 429 too. The flooding address's
    refusals are logged at most once a second."""
    d = start(root)
    socks = []
    done = threading.Event()
    try:
        socks = holders("127.0.0.2", 50) + holders("127.0.0.3", 50)
        check(eventually(lambda: http_status("127.0.0.4") == 429, 60), "3020 was not full")

        def slow_statuses():
            got = {}
            threads = [threading.Thread(target=lambda t=t: got.update({t: slow_status("127.0.0.6", t)}))
                       for t in (1, 2, 3)]
            for t in threads:
                t.start()
            return threads, got

        threads, alone = slow_statuses()
        for t in threads:
            t.join()
        check(all(alone[t].startswith("HTTP/1.1 429") for t in (1, 2, 3)), f"slow headers: {alone}")
        reopened = [0]

        def flood():
            held = [socket.create_connection(("127.0.0.1", HTTP), timeout=e2e.NEVER, source_address=("127.0.0.5", 0))
                    for _ in range(80)]
            while not done.is_set():
                for k, s in enumerate(held):
                    s.setblocking(False)
                    try:
                        if s.recv(1) == b"":
                            raise ConnectionResetError
                    except BlockingIOError:
                        continue
                    except OSError:
                        s.close()
                        try:
                            held[k] = socket.create_connection(("127.0.0.1", HTTP), timeout=e2e.NEVER,
                                                               source_address=("127.0.0.5", 0))
                        except OSError:
                            held[k] = socket.socket()  # tried again in the next round
                        reopened[0] += 1
                time.sleep(0.02)
            for s in held:
                s.close()

        flooding = threading.Thread(target=flood, daemon=True)
        t0 = time.monotonic()
        flooding.start()
        check(eventually(lambda: reopened[0] > 0, 60), "the daemon held every refused connection of 127.0.0.5")
        slow_threads, slow = slow_statuses()
        quick = [http_status("127.0.0.7") for _ in range(40)]
        for t in slow_threads:
            t.join()
        done.set()
        flooding.join()
        took = time.monotonic() - t0
        time.sleep(1.5)  # the refusal log's last second ends
        lines = sum("jsonrpc client from 127.0.0.5 refused" in l for l in d.output().splitlines())
        print(f"127.0.0.5 reopened {reopened[0]} refused connections in {took:.1f} s, {lines} refusal lines; "
              f"slow headers: {slow}; {quick.count(429)} of 40 quick requests answered 429")
        check(all(slow[t].startswith("HTTP/1.1 429") for t in (1, 2, 3)), f"slow headers: {slow}")
        check(quick.count(429) == 40, f"of 40 requests of 127.0.0.7: {quick}")
        check(lines <= took + 3, f"{lines} refusal lines of 127.0.0.5 in {took:.1f} s")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        done.set()
        for s in socks:
            s.close()
        d.kill()


def case_rpc_own_places(root):
    """With 100 WebSocket clients on 3030 the 101st gets 429, and the multi-VM Lua port still works: each of its
    16 connections builds a Lua state that connects to 3030 on a place kept for the daemon's own states."""
    d = start(root)
    held = []

    async def clients():
        socks = await fill(WS, ["127.0.0.2", "127.0.0.3"], 50)
        check(await ws_status(WS, "127.0.0.4") == 429, "the 101st WebSocket client was not refused")
        check(await served(socks[0]) and await served(socks[-1]), "the held clients are served")
        return socks

    loop = asyncio.new_event_loop()
    try:
        socks = loop.run_until_complete(clients())
        for k in range(16):
            c = Client(MUL, source=f"127.0.1.{k % 2 + 1}")  # two addresses: one holds at most half of 3010
            c.send(f'print("in {k}", orvik:is_connected())')
            c.wait(f"in {k}\ttrue\t\n", timeout=15)
            held.append(c)
        check(loop.run_until_complete(ws_status(WS, "127.0.0.4")) == 429, "a client took a place of the states")
        for ws in socks:
            ws.transport.abort()
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        for c in held:
            c.close()
        loop.close()
        d.kill()


def case_rpc_peer_share(root):
    """One address holds at most half of the WebSocket port's 100 client places: the 51st connection from
    127.0.0.2 gets 429 while clients from 127.0.0.3 still get in, and a place one of them gives back is taken
    again from its own address."""
    d = start(root)
    try:
        async def share():
            mine = await fill(WS, ["127.0.0.2"], 50)
            try:
                check(await ws_status(WS, "127.0.0.2") == 429, "the 51st connection of one address")
                others = await fill(WS, ["127.0.0.3"], 10)
                check(await served(others[-1]) and await served(mine[-1]), "both addresses are served")
                await mine.pop().close()
                end = time.monotonic() + e2e.NEVER
                while await ws_status(WS, "127.0.0.2") != 101:
                    check(time.monotonic() < end, "no room for 127.0.0.2 after one of its connections closed")
                    await asyncio.sleep(0.1)
                mine.extend(others)
            finally:
                for ws in mine:
                    ws.transport.abort()
        asyncio.run(share())
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def ws_frame(opcode, payload):
    """A masked client frame (with a key of zeros, which leaves the payload as it is)."""
    n = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return head + b"\0\0\0\0" + payload


def raw_ws(host="127.0.0.1", rcvbuf=None):
    """A WebSocket connection to 3030 on a plain socket, past its handshake; with a receive buffer of `rcvbuf` bytes
    when given."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)  # before connecting: the window follows it
    s.settimeout(10)
    s.bind((host, 0))
    s.connect(("127.0.0.1", WS))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        b = s.recv(1)
        check(b, "the WebSocket handshake was not answered")
        head += b
    check(head.startswith(b"HTTP/1.1 101"), f"the WebSocket handshake: {head!r}")
    return s


def case_rpc_slow_reader(root):
    """Two WebSocket clients, each with 8 sub_kin_data subscriptions every 10 ms and a pong every 5 s: one reads
    2 KiB/s, far less than its notifications (the daemon's bytes wait for it), the other reads nothing. For 150 s
    the slow reader is kept and reads all along; the other is dropped once it has taken none of the daemon's bytes
    for the idle time of 60 s, and says so in the log."""
    d = start(root)
    subscribe = [ws_frame(1, json.dumps({"jsonrpc": "2.0", "id": k, "method": "sub_kin_data",
                                         "params": [{"interval_min": 10, "interval_max": 10}]}).encode())
                 for k in range(8)]
    seconds, rate = 150, 2048
    try:
        # The slow reader's receive buffer is small, as over a network: on loopback, whose segments are 64 KiB, a
        # large one opens its window again only once the reader has taken tens of KiB, at 2 KiB/s half a minute
        # or more without a byte of the daemon's taken.
        slow, mute = raw_ws("127.0.0.2", rcvbuf=16384), raw_ws("127.0.0.3")
        names = {s: "%s:%d" % s.getsockname() for s in (slow, mute)}
        for s in (slow, mute):
            s.sendall(b"".join(subscribe))
            s.setblocking(False)
        t0 = time.monotonic()
        read, last_pong, ended, late = 0, 0.0, {}, 0
        while time.monotonic() - t0 < seconds and slow not in ended:
            now = time.monotonic() - t0
            if now - last_pong >= 5:
                for s in (slow, mute):
                    if s not in ended:
                        try:
                            s.send(ws_frame(10, b""))
                        except OSError as e:
                            ended[s] = (now, repr(e))
                last_pong = now
            want = int(now * rate) - read
            if want > 0:
                try:
                    b = slow.recv(min(want, 4096))
                    if not b:
                        ended[slow] = (now, "closed by the daemon")
                    read += len(b)
                    if now >= seconds - 30:
                        late += len(b)
                except BlockingIOError:
                    pass
                except OSError as e:
                    ended[slow] = (now, repr(e))
            time.sleep(0.05)
        check(slow not in ended, f"the slow reader was dropped: {ended.get(slow)}, having read {read} bytes; "
                                 f"log: {[l for l in d.lines if 'dropped' in l]}")
        check(read >= rate * seconds * 0.8 and late >= rate * 30 * 0.8,
              f"the slow reader read {read} bytes in {seconds} s, {late} in the last 30 s")
        check(not any(names[slow] in l for l in d.lines), f"the slow reader was logged: "
              f"{[l for l in d.lines if names[slow] in l]}")
        d.wait_line(f"jsonrpc WebSocket client from {names[mute]} dropped: it took none of the server's bytes for "
                    "60000 ms", timeout=5)
        check(mute in ended, "the client that reads nothing was not dropped")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def ended_task_printing(nbytes):
    """The id of a task, run on 5180, that printed about `nbytes` bytes and has ended."""
    c = Client(SINGLE)
    try:
        c.send(f'local s = string.rep("x", 998) for i = 1, {nbytes // 1000} do print(s) end print("ENDED")\n')
        c.wait("ENDED\t\n")
    finally:
        c.close()
    tid = max(e2e.call(HTTP, "load_task_list")["result"]["ids"])
    check(eventually(lambda: e2e.call(HTTP, "get_task_stdout", {"args": {"id": tid}})["result"].get("done")),
          f"task {tid} never ended")
    return tid


def case_rpc_address_readers(root):
    """One address's 8 WebSocket connections each send 10 get_task_stdout of an ended task's output (about 1 MB) at
    once, then read every answer as it comes: some 80 MB, beyond the 64 MiB the address's connections may hold for
    their peers. The daemon reads no more of their requests while they hold more, and drops none of the clients,
    which all read: all 80 answers arrive, and no connection of the address is dropped."""
    import websockets
    d = start(root)
    host, conns, calls = "127.0.0.2", 8, 10
    try:
        tid = ended_task_printing(1000 * 1000)
        call = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "get_task_stdout", "params": {"args": {"id": tid}}})

        async def read_all():
            clients = [await websockets.connect(f"ws://127.0.0.1:{WS}/", local_addr=(host, 0), max_size=None,
                                                open_timeout=e2e.NEVER, close_timeout=2) for _ in range(conns)]

            async def ask(ws):
                for _ in range(calls):
                    await ws.send(call)
                answers = []
                try:
                    for _ in range(calls):
                        answers.append(json.loads(await asyncio.wait_for(ws.recv(), e2e.NEVER)))
                except (websockets.exceptions.ConnectionClosed, asyncio.TimeoutError) as e:
                    answers.append(repr(e))
                return answers

            try:
                return await asyncio.gather(*(ask(ws) for ws in clients))
            finally:
                for ws in clients:
                    await ws.close()

        got = asyncio.run(read_all())
        full = [sum(isinstance(a, dict) and len(a.get("result", {}).get("stdout", "")) >= 900 * 1000 for a in answers)
                for answers in got]
        ended = [answers[-1] for answers in got if not isinstance(answers[-1], dict)]
        check(sum(full) == conns * calls, f"answers of the whole output on each connection: {full}; ended: {ended}; "
              f"log: {[l for l in d.lines if 'dropped' in l]}")
        check(not any(f"client from {host}:" in l and "dropped" in l for l in d.lines),
              f"a connection was dropped: {[l for l in d.lines if 'dropped' in l]}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def case_rpc_queued_per_address(root):
    """One address opens 32 WebSocket connections, each subscribing 100 times to the stored output of an ended task
    (about 1 MiB) and reading nothing, beside a connection of the same address that reads its own subscription at
    1 KiB/s through a small receive buffer. The daemon's resident memory grows by far less than the 32 connections'
    outgoing queues (it grew by some 456 MiB): the address's connections hold at most 64 MiB for their peers, beyond
    it they are held back, and the daemon drops the ones that read nothing, saying why, while the slow reader is
    kept and reads on."""
    sanitizers = [s for s in os.environ.get("ORVIK_E2E_SANITIZERS", "").split(",") if s]
    env = {}
    if "address" in sanitizers:
        # The address sanitizer keeps freed memory in a quarantine of 256 MiB for its checks: not the daemon's.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=16")))
    e2e.needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = e2e.Daemon(root, ["-s"], realtime=False, env=env)
    e2e.wait_served(d, HTTP)
    d.wait_line("Lua Server listening: 5180")
    host = "127.0.0.2"
    try:
        tid = ended_task_printing(1100 * 1000)
        sub = ws_frame(1, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "sub_task_stdout",
                                      "params": {"args": {"id": tid}}}).encode())
        slow = raw_ws(host, rcvbuf=16384)
        slow_name = "%s:%d" % slow.getsockname()
        slow.sendall(sub)
        slow.setblocking(False)
        state = {"read": 0, "ended": None}
        stop = threading.Event()

        def read_slowly():
            t0, last_pong = time.monotonic(), 0.0
            while not stop.is_set():
                now = time.monotonic() - t0
                try:
                    if now - last_pong >= 5:
                        slow.send(ws_frame(10, b""))
                        last_pong = now
                    if int(now * 1024) > state["read"]:
                        b = slow.recv(min(int(now * 1024) - state["read"], 1024))
                        if not b:
                            state["ended"] = "closed by the daemon"
                            return
                        state["read"] += len(b)
                except BlockingIOError:
                    pass
                except OSError as e:
                    state["ended"] = repr(e)
                    return
                time.sleep(0.05)

        reader = threading.Thread(target=read_slowly, daemon=True)
        reader.start()
        # Past what its buffers took at once, it has read through a few openings of its window: the daemon has seen
        # it take its bytes.
        check(eventually(lambda: state["read"] >= 40 * 1024 or state["ended"], timeout=120) and not state["ended"],
              f"the slow reader: {state}")
        before = rss(d.proc.pid)
        mute = []
        for _ in range(32):
            s = raw_ws(host)
            s.sendall(sub * 100)
            mute.append(s)
        drop_line = f"client from {host}:"
        dropped = lambda: [l for l in d.lines if drop_line in l and "dropped: the connections from" in l]
        peak, t0 = before, time.monotonic()
        while time.monotonic() - t0 < 20:
            peak = max(peak, rss(d.proc.pid))
            time.sleep(0.1)
        read_then = state["read"]
        check(eventually(lambda: state["read"] >= read_then + 4096 or state["ended"], timeout=e2e.NEVER)
              and not state["ended"], f"the slow reader is no longer served: {state}")
        stop.set()
        grown = (peak - before) / 2 ** 20
        print(f"resident {before / 2 ** 20:.0f} MiB before, {peak / 2 ** 20:.0f} MiB at most in 20 s (+{grown:.0f}); "
              f"{len(dropped())} connections dropped; the slow reader read {state['read']} bytes")
        # Each goes once it has been seen taking none of its bytes for a while.
        check(eventually(dropped), "no connection was dropped for what its address holds")
        check(not any(slow_name in l for l in d.lines), f"the slow reader was dropped: "
              f"{[l for l in d.lines if slow_name in l]}")
        # The bound is 64 MiB; the 32 connections' queues took some 450 MiB before it.
        check(grown < 200 or "thread" in sanitizers, f"the daemon grew by {grown:.0f} MiB")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-rpc-holds-e2e-"))
