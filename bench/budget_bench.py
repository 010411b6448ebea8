#!/usr/bin/env python3
"""Memory of a dorivane-mcp binary under the worst answers: N tools/call at
once, each answered by an instance (served here, in a process of its own)
with a body of 8 MiB of "<", which escapes to six times its size in the tool
result. Not a test: it prints figures.

  bench/budget_bench.py build/release/dorivane-mcp [calls]

Checks that every answer arrives, whole and correct, and that a ping sent
while the calls run is answered at once; prints the process's peak memory
(VmHWM) and the time the whole load took.
"""
import asyncio
import json
import multiprocessing
import os
import subprocess
import sys
import threading
import time

BODY = b"<" * (8 * 1024 * 1024)
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % len(BODY)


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
            writer.write(HEAD)
            writer.write(BODY)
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


def vm(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) // 1024  # MiB
    return -1


def main():
    binary = sys.argv[1]
    calls = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    q = multiprocessing.Queue()
    instance = multiprocessing.Process(target=serve, args=(q,), daemon=True)
    instance.start()
    port = q.get()
    env = dict(os.environ, DORIVANE_URL=f"http://127.0.0.1:{port}", DORIVANE_API_KEY="bench-key")
    p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, bufsize=0)
    out = p.stdout

    lines = []
    def reader():
        # Large reads, and a line joined once it is complete: the reader must
        # not be what holds the server back.
        parts = []
        fd = out.fileno()
        while True:
            chunk = os.read(fd, 8 << 20)
            if not chunk:
                return
            start = 0
            while True:
                nl = chunk.find(b"\n", start)
                if nl < 0:
                    parts.append(chunk[start:] if start else chunk)
                    break
                parts.append(chunk[start:nl + 1])
                lines.append((time.monotonic(), b"".join(parts)))
                parts = []
                start = nl + 1
    t = threading.Thread(target=reader, daemon=True)

    def send(obj):
        p.stdin.write((json.dumps(obj) + "\n").encode())

    send({"jsonrpc": "2.0", "id": 0, "method": "initialize",
          "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}})
    t.start()
    while not lines:
        time.sleep(0.01)
    send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    idle = vm(p.pid, "VmRSS")
    t0 = time.monotonic()
    for i in range(1, calls + 1):
        send({"jsonrpc": "2.0", "id": i, "method": "tools/call",
              "params": {"name": "get_article", "arguments": {"id": i}}})
    time.sleep(0.5)
    ping_sent = time.monotonic()
    send({"jsonrpc": "2.0", "id": "ping", "method": "ping"})
    while len(lines) < calls + 2:
        time.sleep(0.01)
        if p.poll() is not None:
            break
    took = time.monotonic() - t0
    peak = vm(p.pid, "VmHWM")
    p.stdin.close()
    p.wait()
    instance.terminate()

    text = "\\u003c" * len(BODY)
    tail = ('"result":{"content":[{"type":"text","text":"' + text + '"}]}}\n').encode()
    seen, ping_at = set(), None
    for at, line in lines[1:]:
        if line.startswith(b'{"jsonrpc":"2.0","id":"ping"'):
            ping_at = at
            continue
        head = line[: line.index(b',"result"') + 1]
        ident = json.loads(head[:-1] + b"}")["id"]
        if not line.endswith(tail) or ident in seen:
            sys.exit(f"answer {ident} is wrong or repeated ({len(line)} bytes): {line[:300]!r}")
        seen.add(ident)
    if seen != set(range(1, calls + 1)):
        sys.exit(f"{calls - len(seen)} answers missing")
    print(f"{calls} answers of {len(tail) >> 20} MiB, all correct, in {took:.1f} s")
    print(f"ping answered {1000 * (ping_at - ping_sent):.0f} ms after it was sent" if ping_at else "ping not answered")
    print(f"RSS idle {idle} MiB, peak {peak} MiB")


if __name__ == "__main__":
    main()
