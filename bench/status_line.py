"""The first line a server answers to one request on a fresh connection (shared by the edge benchmarks)."""
import socket


def first_line(port, request, timeout=5):
    """The status line of one request to 127.0.0.1:`port`, or None when the connection fails or nothing comes."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data.split(b"\r\n", 1)[0].decode() or None
    except OSError:
        return None
