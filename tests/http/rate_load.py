#!/usr/bin/env python3
"""The rate limit under load: dorivane-mcp -http in pass-through mode with its
default limits (600 tool calls a minute per principal, a burst of 100)
against a small fake instance, one principal hammered by Debian's wrk
(tests/http/rate_call.lua, 8 connections as fast as answers come) for
twenty seconds, that is two fillings of its bucket:

  - its 200s are the burst plus ten a second over wrk's run, within 5%, and
    the rest are 429s with a Retry-After and the JSON-RPC error; the instance
    saw exactly as many of its calls as were answered 200;
  - another principal calling five times a second meanwhile gets every call
    answered 200, and its p99 stays under ten times its p99 before the load
    (with a floor of 250 ms: a functional check on a shared, noisy machine,
    not a measurement).

  rate_load.py <dorivane-mcp>

Fails (never skips) when wrk is missing: scripts/setup.sh --test installs it.
"""
import http.client
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SECONDS = 20
RATE, BURST = 10, 100  # the defaults: 600 a minute, a sixth of it at once
# The least p99 bound for principal b under the load: the server's four loops
# then answer tens of thousands of 429s a second beside b's calls, on a
# machine shared with other work (a sanitizer build in ctest).
FLOOR = 0.25


def fail(message):
    print(f"FAIL {message}", file=sys.stderr)
    sys.exit(1)


class Instance(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        self.lock = threading.Lock()
        self.by_key = {}
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        key = self.headers.get("Authorization", "")
        with self.server.lock:
            self.server.by_key[key] = self.server.by_key.get(key, 0) + 1
        body = json.dumps({"id": self.path.rsplit("/", 1)[-1]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_server(binary, instance_url):
    err = tempfile.TemporaryFile(mode="w+")
    env = {"PATH": os.environ.get("PATH", ""), "DORIVANE_URL": instance_url}
    proc = subprocess.Popen([binary, "-http", "127.0.0.1:0"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.time() + 15
    while time.time() < deadline:
        err.seek(0)
        m = re.search(r"^serving MCP on http://127\.0\.0\.1:(\d+)/mcp$", err.read(), re.M)
        if m:
            return proc, int(m.group(1)), err
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    err.seek(0)
    fail(f"dorivane-mcp did not start: {err.read()[-2000:]}")


def dated_call(n):
    return json.dumps({
        "jsonrpc": "2.0", "id": n, "method": "tools/call",
        "params": {"name": "get_article", "arguments": {"id": n},
                   "_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                             "io.modelcontextprotocol/clientCapabilities": {}}},
    })


class Caller:
    """Sequential calls of one principal over one kept-alive connection."""

    def __init__(self, port, key):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        self.key = key
        self.n = 0
        self.statuses = []

    def call(self):
        self.n += 1
        started = time.perf_counter()
        self.conn.request("POST", "/mcp", dated_call(self.n), {
            "Content-Type": "application/json", "Accept": "application/json, text/event-stream",
            "MCP-Protocol-Version": "2026-07-28", "Authorization": f"Bearer {self.key}"})
        r = self.conn.getresponse()
        body = r.read()
        elapsed = time.perf_counter() - started
        self.statuses.append(r.status)
        if r.status != 200:
            fail(f"principal b's call {self.n} was answered {r.status}: {body[:300]!r}")
        return elapsed

    def paced(self, count, pause, until=None):
        times = []
        while (until is None and len(times) < count) or (until is not None and time.time() < until):
            times.append(self.call())
            time.sleep(pause)
        return times


def median(times):
    return sorted(times)[len(times) // 2]


def p99(times):
    s = sorted(times)
    return s[min(len(s) - 1, int(len(s) * 0.99))]


def main():
    if len(sys.argv) != 2:
        print("usage: rate_load.py <dorivane-mcp>", file=sys.stderr)
        sys.exit(2)
    binary = sys.argv[1]
    wrk = shutil.which("wrk")
    if wrk is None:
        fail("wrk is missing: run scripts/setup.sh --test")

    instance = Instance()
    threading.Thread(target=instance.serve_forever, daemon=True).start()
    proc, port, err = start_server(binary, f"http://127.0.0.1:{instance.server_address[1]}")
    try:
        b = Caller(port, "principal-b-key")
        before = b.paced(30, 0.05)

        env = dict(os.environ, WRK_RATE_KEY="principal-a-key")
        load = subprocess.Popen([wrk, "-t2", "-c8", f"-d{SECONDS}s", "-s", os.path.join(HERE, "rate_call.lua"),
                                 f"http://127.0.0.1:{port}"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        time.sleep(1)  # b's calls fall inside wrk's run
        during = b.paced(0, 0.2, until=time.time() + SECONDS - 2)
        out, errout = load.communicate(timeout=SECONDS + 60)
        if load.returncode != 0:
            fail(f"wrk failed ({load.returncode}): {errout}{out}")
        m = re.search(r"statuses 200=(\d+) 429=(\d+) other=(\d+) noretry=(\d+) seconds=([\d.]+)", out)
        if not m:
            fail(f"wrk's script wrote no counts: {out}")
        ok, limited, other, noretry = (int(m.group(i)) for i in range(1, 5))
        seconds = float(m.group(5))
        expected = BURST + RATE * seconds
        print(f"principal a: {ok} answered 200 and {limited} answered 429 in {seconds:.2f} s "
              f"(expected {expected:.0f} 200s), {other} other; "
              f"principal b: {len(before) + len(during)} calls all 200, median {median(before) * 1000:.2f} ms and p99 "
              f"{p99(before) * 1000:.2f} ms before the load, {median(during) * 1000:.2f} and "
              f"{p99(during) * 1000:.2f} ms during it")
        if other != 0:
            fail(f"{other} answers to principal a were neither a result nor the rate limit's 429")
        if noretry != 0:
            fail(f"{noretry} answers 429 without a Retry-After of whole seconds")
        if limited < ok:
            fail(f"wrk's load did not go beyond the limit ({limited} answered 429)")
        if abs(ok - expected) > 0.05 * expected:
            fail(f"principal a got {ok} answers 200, not {expected:.0f} within 5%")
        with instance.lock:
            reached = instance.by_key.get("Bearer principal-a-key", 0)
        # A call under way on each of wrk's connections when its run ends
        # reaches the instance without wrk counting its answer.
        if not ok <= reached <= ok + 8:
            fail(f"the instance saw {reached} of principal a's calls, {ok} were answered 200 "
                 f"(at most 8 more may have been under way at wrk's end)")
        if len(during) < 20:
            fail(f"principal b made only {len(during)} calls during the load")
        bound = max(10 * p99(before), FLOOR)
        if p99(during) > bound:
            fail(f"principal b's p99 went from {p99(before) * 1000:.2f} ms to {p99(during) * 1000:.2f} ms under the "
                 f"load (at most {bound * 1000:.0f} ms)")
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
        instance.shutdown()
    print("ok rate limit under load")


if __name__ == "__main__":
    main()
