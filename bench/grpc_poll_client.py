"""The client of grpc_poll_load_bench: N GetRobotBriefData streams on 127.0.0.1:<port>, each sending its next
request as soon as its reply arrived. Prints "ready" once every stream has had an item, polls for <seconds>
more (plus a margin), then prints the items per second received during those seconds.
Usage: grpc_poll_client.py <port> <streams> <seconds>"""
import sys
import threading
import time

import grpc

PATH = "/robotc.RobotController/GetRobotBriefData"


def main():
    port, streams, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    stop = threading.Event()
    counts = [0] * streams
    started = threading.Barrier(streams + 1)
    # A connection of its own per channel (the server takes 32 streams per connection).
    options = [("grpc.enable_http_proxy", 0), ("grpc.use_local_subchannel_pool", 1)]
    channels = [grpc.insecure_channel(f"127.0.0.1:{port}", options=options) for _ in range(max(1, streams // 16))]

    def run(i):
        ch = channels[i % len(channels)]
        turn = threading.Semaphore(1)

        def requests():
            while not stop.is_set():
                turn.acquire()
                yield b""  # RobotDataCmd has no fields

        replies = ch.stream_stream(PATH, request_serializer=lambda b: b, response_deserializer=lambda b: b)(requests())
        first = True
        try:
            for _ in replies:
                counts[i] += 1
                turn.release()
                if first:
                    first = False
                    started.wait()
        except grpc.RpcError as e:
            if not stop.is_set():
                print(f"stream {i}: {e.code()} {e.details()}", file=sys.stderr, flush=True)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(streams)]
    for t in threads:
        t.start()
    started.wait(timeout=30)
    print("ready", flush=True)
    c0, t0 = sum(counts), time.monotonic()
    time.sleep(seconds)
    c1, t1 = sum(counts), time.monotonic()
    time.sleep(0.5)
    stop.set()
    print(f"{(c1 - c0) / (t1 - t0):.0f} items/s on {streams} streams ({(c1 - c0) / (t1 - t0) / streams:.1f} per "
          f"stream and second)", flush=True)


if __name__ == "__main__":
    main()
