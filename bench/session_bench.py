#!/usr/bin/env python3
"""Session-level measurements of a dorivane-mcp binary, against a small
asyncio HTTP instance served here (keep-alive, every answer delayed by a
fixed time). Not a test: it prints figures.

  bench/session_bench.py build/release/dorivane-mcp

Measures:
  - 256 tools/call in flight, instance answering each after 50 ms: the spread
    between the first and the last answer, and the process's thread count;
  - a ping sent while those 256 calls are pending: its answer time;
  - a call cancelled with notifications/cancelled: time from the notification
    to its answer;
  - upload_media with (just under) 16 MiB of base64 text: the process's peak memory
    (VmHWM) against the decoded content size.
"""
import asyncio
import base64
import json
import os
import subprocess
import sys
import tempfile
import multiprocessing
import time

DELAY = 0.05


async def handle(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if length:
                await reader.readexactly(length)
            path = head.split(b" ")[1]
            if not path.startswith(b"/v1/media/"):
                await asyncio.sleep(DELAY)
            body = b'{"id":1,"title":"bench"}'
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


def serve(port_queue):
    async def main():
        server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=1024)
        port_queue.put(server.sockets[0].getsockname()[1])
        async with server:
            await server.serve_forever()
    asyncio.run(main())


class Server:
    """The server under test, initialized; `command` is its path or an argument list (a wrapper first)."""

    def __init__(self, command, url, key="bench-key"):
        env = dict(os.environ, DORIVANE_URL=url, DORIVANE_API_KEY=key)
        argv = [command] if isinstance(command, str) else list(command)
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, bufsize=0)
        self.buf = b""
        self.send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})
        self.read()
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, msg):
        self.p.stdin.write((json.dumps(msg) + "\n").encode())

    def read(self):
        while b"\n" not in self.buf:
            chunk = os.read(self.p.stdout.fileno(), 1 << 20)
            if not chunk:
                raise RuntimeError("server closed its output")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def threads(self):
        return len(os.listdir(f"/proc/{self.p.pid}/task"))

    def hwm_kib(self):
        for line in open(f"/proc/{self.p.pid}/status"):
            if line.startswith("VmHWM"):
                return int(line.split()[1])
        return 0

    def close(self):
        self.p.stdin.close()
        return self.p.wait(timeout=20)


def call(i, name="get_article", args=None):
    return {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": name, "arguments": args if args is not None else {"id": i}}}


def main():
    binary = sys.argv[1]
    # The instance runs in a process of its own, so that it never holds up the
    # timing of this one.
    port_queue = multiprocessing.Queue()
    instance = multiprocessing.Process(target=serve, args=(port_queue,), daemon=True)
    instance.start()
    url = f"http://127.0.0.1:{port_queue.get(timeout=10)}"

    s = Server(binary, url)
    s.send(call(10_000))  # warm the connection pool and libcurl
    s.read()

    # 256 in flight, then a ping behind them.
    start = time.perf_counter()
    for i in range(1, 257):
        s.send(call(i))
    time.sleep(0.02)  # the calls are now waiting on the instance
    sent = time.perf_counter()
    s.send({"jsonrpc": "2.0", "id": "ping", "method": "ping"})
    times, ping_at, peak_threads = [], None, s.threads()
    while len(times) < 256 or ping_at is None:
        m = s.read()
        now = time.perf_counter()
        if m["id"] == "ping":
            ping_at = now
        else:
            times.append(now)
        peak_threads = max(peak_threads, s.threads())
    print(f"256 calls, instance delay 50 ms: first answer {1000 * (min(times) - start):.1f} ms after the first send, "
          f"last {1000 * (max(times) - min(times)):.1f} ms after the first answer")
    print(f"ping behind 256 pending calls: answered {1000 * (ping_at - sent):.2f} ms after it was sent")
    print(f"threads: at most {peak_threads}")

    # Cancellation.
    lat = []
    for k in range(20):
        i = 20_000 + k
        s.send(call(i))
        time.sleep(0.005)
        t = time.perf_counter()
        s.send({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": i}})
        m = s.read()
        lat.append(time.perf_counter() - t)
        assert m["id"] == i and m["result"].get("isError"), m
    lat.sort()
    print(f"cancelled call answered after the notification: median {1000 * lat[len(lat) // 2]:.2f} ms, max {1000 * lat[-1]:.2f} ms")
    s.close()

    # upload_media with just under 16 MiB of base64 text (the message itself
    # must stay within the 16 MiB limit).
    content = os.urandom(12 * 1024 * 1024 - 4096)
    text = base64.b64encode(content).decode()
    s = Server(binary, url)
    s.send(call(0, "list_media", {}))  # loads libcurl, so that the baseline includes it
    s.read()
    base = s.hwm_kib()
    s.send(call(1, "upload_media", {"base64": text, "filename": "big.png"}))
    m = s.read()
    assert not m["result"].get("isError"), m
    peak = s.hwm_kib()
    print(f"upload_media, {len(text) / 2**20:.0f} MiB base64 ({len(content) / 2**20:.0f} MiB content): peak RSS {peak / 1024:.1f} MiB, "
          f"{(peak - base) / 1024:.1f} MiB above the process after its first call = {(peak - base) * 1024 / len(content):.2f}x the content size")
    s.close()
    instance.terminate()


if __name__ == "__main__":
    main()
