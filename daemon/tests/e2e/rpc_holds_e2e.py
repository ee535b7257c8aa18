"""End-to-end cases of what may hold the JSON-RPC ports' places: orvikd in simulation-only mode under a temporary
data root, clients that leave in the middle of a call that never ends (wait_signal) by closing normally, clients
that fill the WebSocket port while the daemon's own Lua states still connect to it, and clients of one address
that hold their share while another address still gets in. Several loopback addresses (127.0.0.0/8) stand for
several machines.
Usage: rpc_holds_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed."""
import asyncio
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import check, eventually, tcp_sockets  # noqa: E402
from lua_e2e import MUL, Client, start  # noqa: E402

HTTP = 3020
WS = 3030
# A wait that never ends: signal 7 is never set above 1000.
WAIT = {"jsonrpc": "2.0", "id": 1, "method": "wait_signal", "params": [{"key": 7, "value": 1000, "relation": "GTE"}]}
GET = '{"jsonrpc":"2.0","id":2,"method":"get_robot_state"}'




async def ws_open(port, host="127.0.0.1"):
    """A WebSocket connection to `port` from local address `host`."""
    import websockets
    return await websockets.connect(f"ws://127.0.0.1:{port}/", local_addr=(host, 0), open_timeout=5,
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
    r = json.loads(await asyncio.wait_for(ws.recv(), 5))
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
        body = json.dumps(WAIT).encode()
        socks = []
        for _ in range(100):
            s = socket.create_connection(("127.0.0.1", HTTP), timeout=5)
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: "
                      + str(len(body)).encode() + b"\r\n\r\n" + body)
            socks.append(s)
        time.sleep(0.5)
        r = e2e.post(HTTP, GET)
        check(r is not None and r[0] == 429, f"a client beyond 100 waiting calls: {r}")
        for s in socks:
            s.shutdown(socket.SHUT_WR)
            s.close()
        t0 = time.monotonic()
        r = e2e.post(HTTP, GET)
        check(r is not None and r[0] == 200, f"a new client after 100 clients closed mid-call: {r}")
        check(time.monotonic() - t0 < 2, f"the new client waited {time.monotonic() - t0:.1f} s")
        check(eventually(lambda: tcp_sockets(HTTP, "08") == 0, 5),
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
        check(eventually(lambda: tcp_sockets(WS, "08") == 0, 5),
              f"{tcp_sockets(WS, '08')} sockets of {WS} stay in CLOSE_WAIT")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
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
                end = time.monotonic() + 5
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


if __name__ == "__main__":
    sys.exit(e2e.main(globals(), prefix="orvikd-rpc-holds-e2e-"))
