#!/usr/bin/env python3
"""Drives N sequential get_article calls through a dorivane-mcp binary, for
profilers that count per call: instructions (callgrind), allocations (dhat,
heaptrack). Not a test: it prints what it did and the wrapper's output file
holds the figures.

  bench/call_profile.py [--calls N] [--body-size B] -- [WRAPPER...] BINARY

The instance is a small HTTP/1.1 server in a process of its own (keep-alive,
a JSON body of B bytes, default 1024, answered at once). Each call is sent
only once the previous answer has been read, as an assistant does. Run it
twice with different N and take the difference of the two totals divided by
the difference of N: start-up, the handshake and the first exchange (libcurl's
loading) fall out, and what is left is the cost of one call.

Without a wrapper, --cpu also prints the server's CPU time per call (all its
threads, from /proc/PID/task/*/schedstat) over the calls after the first 200.

  for n in 200 1200; do
    bench/call_profile.py --calls $n -- valgrind --tool=callgrind \\
      --callgrind-out-file=cg.$n build/release/dorivane-mcp
  done
"""
import argparse
import multiprocessing
import os
import socket
import sys

from session_bench import Server  # the initialized server under test, beside this script

KEY = "profile-0123456789abcdef0123456789"


def body_of(size):
    # HTML inside JSON, as an article's body is: quotes, angle brackets and
    # ampersands for the escaper, the rest plain text; exactly size bytes
    # (whole units of the filler, then "x").
    head = b'{"id":1,"title":"Profile","body":"'
    tail = b'"}'
    filler = '<p class=\\"x\\">Tom &amp; Jerry, caf\u00e9 cr\u00e8me</p> lorem ipsum dolor sit amet '.encode()
    room = max(0, size - len(head) - len(tail))
    text = filler * (room // len(filler))
    text += b"x" * (room - len(text))
    return head + text + tail


def serve(port_queue, size):
    body = body_of(size)
    answer = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    port_queue.put(listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        raise ConnectionError
                    buf += chunk
                head, buf = buf.split(b"\r\n\r\n", 1)
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                while len(buf) < length:
                    buf += conn.recv(65536)
                buf = buf[length:]
                conn.sendall(answer)
        except (ConnectionError, OSError):
            conn.close()


def cpu_ns(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--body-size", type=int, default=1024)
    ap.add_argument("--cpu", action="store_true")
    ap.add_argument("command", nargs="+")
    args = ap.parse_args()

    port_queue = multiprocessing.Queue()
    instance = multiprocessing.Process(target=serve, args=(port_queue, args.body_size), daemon=True)
    instance.start()
    url = f"http://127.0.0.1:{port_queue.get(timeout=10)}"

    s = Server(args.command, url, KEY)
    warm = min(200, args.calls)
    start = None
    for i in range(1, args.calls + 1):
        if args.cpu and i == warm + 1:
            start = cpu_ns(s.p.pid)
        s.send({"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": {"name": "get_article", "arguments": {"id": i}}})
        m = s.read()
        if m.get("id") != i or m["result"].get("isError"):
            sys.exit(f"call {i}: unexpected answer {m}")
    if start is not None:
        used = cpu_ns(s.p.pid) - start
        print(f"server CPU per call: {used / 1000 / (args.calls - warm):.1f} us over {args.calls - warm} calls")
    s.p.stdin.close()
    rc = s.p.wait(timeout=120)
    instance.terminate()
    print(f"{args.calls} calls answered; exit status {rc}", flush=True)
    sys.exit(rc)


if __name__ == "__main__":
    main()
