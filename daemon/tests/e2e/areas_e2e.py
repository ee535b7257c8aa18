"""End-to-end case of the JSON-RPC areas over the global services: user directories, storage items, user files
and archives, backups, messages, plugins, upgrade, firmware, quality and discovery, on the running daemon.
Usage: areas_e2e.py <case>. Exit status 0: passed, 77: skipped, anything else: failed. Nothing here restores,
wipes or reboots."""
import asyncio
import base64
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402
from e2e import Daemon, call, check, needs_root, wait_served  # noqa: E402


def result(port, method, args=None):
    r = call(port, method, None if args is None else {"args": args})
    check("result" in r, f"{method}: {r}")
    return r["result"]


async def subscribe_messages(port):
    import websockets
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "sub_message"}))
        answer = json.loads(await asyncio.wait_for(ws.recv(), 5))
        check(isinstance(answer.get("result"), int), f"sub_message: {answer}")
        await ws.send(json.dumps({"jsonrpc": "2.0", "id": 2, "method": "unsub_message", "params": [answer["result"]]}))
        check(json.loads(await asyncio.wait_for(ws.recv(), 5)).get("result") is True, "unsub_message")


def case_areas(root):
    needs_root()
    e2e.NO_REALTIME = e2e.no_realtime_wrap()
    d = Daemon(root, ["-s"], realtime=False)
    try:
        wait_served(d, 3020)
        check(result(3020, "create_dir", {"name": "cell"}) == {}, "create_dir")
        check(result(3030, "get_dirs") == {"dirs": [{"name": "cell", "id": 1}]}, "get_dirs")
        check(os.path.isdir(os.path.join(root, "data/user/file/.dir_cell")), "the directory's files")
        bad = call(3020, "create_dir", {"args": {"name": "../x"}})
        check(bad.get("error", {}).get("code") == -32001, f"create_dir ../x: {bad}")

        check(result(3020, "set_item", {"key": "speed", "value": "0.5"}) == {}, "set_item")
        check(result(3030, "get_item", {"key": "speed"}) == {"key": "speed", "value": "0.5"}, "get_item")

        data = base64.b64encode(b"print(1)\n").decode()
        check(result(3020, "save_file", {"dir": "prog", "name": "main.lua", "file": {"data": data}}) == {}, "save_file")
        listed = result(3020, "load_file_list", {"dir": "prog"})
        check(listed == {"files": [{"name": "main.lua", "is_dir": False}]}, f"load_file_list: {listed}")
        check(result(3020, "load_file", {"dir": "prog", "name": "main.lua"}) == {"is_dir": False, "data": data}, "load_file")
        check(result(3020, "zip", {"zip": {"name": "p.zip"}, "files": ["prog"]}) == {}, "zip")
        check(result(3020, "load_zip_list", {"zip": {"name": "p.zip"}, "dir": "prog"}) ==
              {"files": [{"name": "main.lua", "is_dir": False}]}, "load_zip_list")
        escape = call(3020, "load_file", {"args": {"dir": "..", "name": "db"}})
        check(escape.get("error", {}).get("code") == -32001, f"load_file ..: {escape}")
        root_delete = call(3020, "save_file")
        check(root_delete.get("error", {}).get("message") == "the user file root cannot be deleted", f"{root_delete}")

        check(result(3020, "backup", {"file": "b.zip", "option": {"config": True}}) == {}, "backup")
        info = result(3020, "get_backup_info", {"file": "b.zip"})
        check(info.get("option", {}).get("config") is True, f"get_backup_info: {info}")

        check(result(3020, "get_messages") == {"messages": []}, "get_messages")
        asyncio.run(subscribe_messages(3030))
        check(result(3020, "load_plugins") == {"plugins": []}, "load_plugins")
        check(call(3020, "load_plugin", {"args": {"name": "none"}})["error"]["message"] == "Not Found", "load_plugin")
        check(result(3020, "get_upgrade_stdout") == {"done": True, "stdout": "", "stderr": "", "code": 0}, "upgrade")
        check(result(3020, "get_ota_state") == {"step": "NONE", "progress": 0}, "get_ota_state")
        check(result(3020, "discover_robots") == {"devices": []}, "discover_robots")
        auth = call(3020, "box_test")
        check(auth.get("error") == {"code": -32001, "message": "Invalid Auth"}, f"box_test: {auth}")
        check(d.proc.poll() is None, "the daemon ended")
    finally:
        d.kill()


def main():
    return e2e.main(globals(), prefix="orvikd-areas-e2e-")


if __name__ == "__main__":
    sys.exit(main())
