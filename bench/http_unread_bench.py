#!/usr/bin/env python3
"""Memory of a dorivane-mcp binary in the HTTP mode when its clients do not
read: N connections each ask for an article that the instance (served here,
in a process of its own) answers with a body of 8 MiB of "<" (48 MiB once
escaped), and none of them reads its answer. Not a test: it prints figures.

  bench/http_unread_bench.py build/release/dorivane-mcp [N ...]

For each N (default 16 256 1024) it starts the server with the default
memory budget, opens the N connections with small receive windows, waits
until the server's resident size stops growing, and prints it (VmRSS) with
its peak (VmHWM); then it reads the first 16 answers and checks that each
is whole.
"""
import json
import multiprocessing
import os
import re
import resource
import selectors
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from budget_bench import BODY, serve, vm  # noqa: E402


def request(i):
    body = json.dumps({
        "jsonrpc": "2.0", "id": i, "method": "tools/call",
        "params": {"name": "get_article", "arguments": {"id": i},
                   "_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                             "io.modelcontextprotocol/clientCapabilities": {}}},
    }).encode()
    return (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"MCP-Protocol-Version: 2026-07-28\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


SAMPLE = 16  # connections read to the end


def read_all(socks, limit):
    """Reads one answer on every socket at once; how many came whole."""
    sel = selectors.DefaultSelector()
    state = {}
    for s in socks:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        state[s] = [bytearray(), None]  # what was read, the whole length once the head is in
    whole = 0
    deadline = time.monotonic() + limit
    while state and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            buf, want = state[s]
            try:
                chunk = s.recv(1 << 20)
            except BlockingIOError:
                continue
            done = not chunk
            buf += chunk
            if want is None and b"\r\n\r\n" in buf:
                end = buf.index(b"\r\n\r\n") + 4
                m = re.search(rb"Content-Length: (\d+)", buf[:end])
                want = (end, end + int(m.group(1))) if m and buf.startswith(b"HTTP/1.1 200") else (0, -1)
                state[s][1] = want
            if want is not None and (want[1] < 0 or len(buf) >= want[1]):
                if want[1] > 0:
                    text = json.loads(bytes(buf[want[0]:want[1]]))["result"]["content"][0]["text"]
                    whole += text == BODY.decode()
                done = True
            if done:
                sel.unregister(s)
                del state[s]
    sel.close()
    return whole


def run(binary, port, n):
    env = dict(os.environ, DORIVANE_URL=f"http://127.0.0.1:{port}", DORIVANE_API_KEY="bench-key")
    proc = subprocess.Popen([binary, "-http", "127.0.0.1:0"], env=env, stdin=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    line = proc.stderr.readline().decode()
    m = re.search(r"http://127\.0\.0\.1:(\d+)/mcp", line)
    if not m:
        proc.kill()
        sys.exit(f"the server did not start: {line!r}")
    mcp_port = int(m.group(1))
    idle = vm(proc.pid, "VmRSS")
    socks = []
    for i in range(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
        s.connect(("127.0.0.1", mcp_port))
        s.sendall(request(i + 1))
        socks.append(s)
    # Until the resident size has not grown for two seconds (at most a minute).
    start = time.monotonic()
    last, still = -1, 0
    while still < 8 and time.monotonic() - start < 60:
        time.sleep(0.25)
        now = vm(proc.pid, "VmRSS")
        still = still + 1 if now <= last else 0
        last = max(last, now)
    rss, hwm = vm(proc.pid, "VmRSS"), vm(proc.pid, "VmHWM")
    print(f"{n:5d} unread connections: RSS idle {idle} MiB, settled {rss} MiB, peak {hwm} MiB", flush=True)
    # Read now, the first ones get their whole answers (the others are let
    # go: reading 48 MiB apiece from here would take long).
    sample = socks[:SAMPLE]
    for s in socks[SAMPLE:]:
        s.close()
    whole = read_all(sample, 600)
    for s in sample:
        s.close()
    print(f"      then read: {whole}/{len(sample)} answers whole; peak {vm(proc.pid, 'VmHWM')} MiB", flush=True)
    proc.terminate()
    proc.wait()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    counts = [int(a) for a in sys.argv[2:]] or [16, 256, 1024]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    q = multiprocessing.Queue()
    instance = multiprocessing.Process(target=serve, args=(q,), daemon=True)
    instance.start()
    port = q.get()
    try:
        for n in counts:
            run(binary, port, n)
    finally:
        instance.terminate()


if __name__ == "__main__":
    main()
