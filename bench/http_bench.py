#!/usr/bin/env python3
"""The HTTP benchmark of dorivane-mcp -http, side by side with a stateless
Streamable HTTP server on the official TypeScript SDK (bench/http) and with
nginx relaying the same calls to the instance (bench/http/relay.conf). Not a
test: it prints figures.

  scripts/setup.sh --bench        # wrk
  (cd bench/http && npm ci)       # the SDK peer
  bench/http_bench.py build/release/dorivane-mcp [--seconds 10] [--threads 8]

The instance is nginx (bench/http/instance.conf) answering every article read
with the same 1 KiB body, so that it is never the slower side. Measured, with
wrk and bench/http/dated_call.lua:
  - dated tools/call of get_article at 256 connections, for each server:
    calls/s, the server process's CPU time per call, latency p50/p99;
  - the same for the nginx relay: Debian's nginx taking the same POST and
    asking the instance for the article over kept-alive connections, the
    least an HTTP-to-HTTP relay costs, two exchanges per call as
    dorivane-mcp makes; dorivane-mcp's calls/s, CPU per call, calls/s per
    core used and p99 are given as ratios to it (its CPU is that of its
    master and workers);
  - the same load sent straight to the instance (GET of the article), one
    exchange per call, whose p99 no relay can approach;
  - the same at an equal offered rate: each connection pauses --pause ms
    (50 by default) between an answer and its next request, for
    dorivane-mcp, the nginx relay and the instance straight (the SDK peer
    cannot take that rate), so that the p99s compare at one load rather
    than at each side's own saturation; the three are loaded at the same
    time, in --rounds rounds (3), and the ratio is the median of the
    rounds'; once with fixed pauses (the connections, started together,
    send in step: bursts of one request per connection) and once with
    pauses drawn at random around that mean (requests spread out). The
    goal: dorivane-mcp's p99 at most 1.5x the relay's;
  - idle keep-alive connections (each after one GET /healthz) and the
    resident memory before and with them: 4,096 (the default connection
    limit) for dorivane-mcp as started, N (10,000 by default) for a second
    dorivane-mcp with DORIVANE_HTTP_MAX_CONNECTIONS=N, and N for the peer.
    The open-file limits must allow N (the script raises its own soft limit;
    the server raises its own to the hard limit).
"""
import argparse
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = "bench-key"
CLK = os.sysconf("SC_CLK_TCK")
RELAY_WORKERS = 4  # worker_processes in bench/http/relay.conf


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_line(path, pattern, proc, what, seconds=15):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                m = re.search(pattern, f.read(), re.M)
            if m:
                return m
        if proc.poll() is not None:
            break
        time.sleep(0.02)
    raise RuntimeError(f"{what} did not start: {open(path).read()[-2000:] if os.path.exists(path) else ''}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK  # utime + stime


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid:
            kids.append(int(entry))
    return kids


class Cpu:
    """The CPU time of a process, or of nginx's master and its workers (which
    live for the whole run: they are found once, when all have started)."""

    def __init__(self, pid, workers=0):
        kids = children_of(pid) if workers else []
        deadline = time.time() + 10
        while len(kids) < workers and time.time() < deadline:
            time.sleep(0.02)
            kids = children_of(pid)
        if len(kids) < workers:
            raise RuntimeError(f"{len(kids)} of nginx's {workers} workers started")
        self.pids = [pid] + kids

    def seconds(self):
        return sum(cpu_seconds(p) for p in self.pids)

    def threads(self):
        return sum(threads_of(p) for p in self.pids)


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    return status_kib(pid, "Threads")


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    v = float(m.group(1))
    return {"us": v / 1000, "ms": v, "s": v * 1000}[m.group(2)]


def wrk_start(url, seconds, threads, connections, script=None, headers=(), pause=None, spread=False):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "10s"]
    for h in headers:
        cmd += ["-H", h]
    if script:
        cmd += ["-s", script]
    env = dict(os.environ)
    env.pop("WRK_PAUSE_MS", None)
    env.pop("WRK_PAUSE_RANDOM", None)
    if pause is not None:
        env["WRK_PAUSE_MS"] = str(pause)
        if spread:
            env["WRK_PAUSE_RANDOM"] = "1"
    return subprocess.Popen(cmd + [url], stdout=subprocess.PIPE, text=True, env=env)


def wrk_result(proc):
    out = proc.communicate()[0]
    if proc.returncode != 0:
        raise subprocess.CalledProcessError(proc.returncode, proc.args, out)
    r = {
        "requests": int(re.search(r"(\d+) requests in", out).group(1)),
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)),
        "p99": to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)),
        "non2xx": int(m.group(1)) if (m := re.search(r"Non-2xx or 3xx responses: (\d+)", out)) else 0,
        "errors": sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", out)),
        "bad": int(m.group(1)) if (m := re.search(r"bad answers: (\d+)", out)) else 0,
    }
    return r


def wrk(*args, **kwargs):
    return wrk_result(wrk_start(*args, **kwargs))


def measure(name, cpu, url, args):
    script = os.path.join(HERE, "http", "dated_call.lua")
    wrk(url, 2, args.threads, args.connections, script)  # warm-up
    c0 = cpu.seconds()
    r = wrk(url, args.seconds, args.threads, args.connections, script)
    c1 = cpu.seconds()
    r["cpu_us"] = (c1 - c0) / max(r["requests"], 1) * 1e6
    r["cores"] = (c1 - c0) / args.seconds
    r["threads"] = cpu.threads()
    print(f"{name:<14} {r['rps']:>10.0f} calls/s  cpu {r['cpu_us']:>7.1f} us/call ({r['cores']:.2f} cores, "
          f"{r['threads']} threads)  p50 {r['p50']:.2f} ms  p99 {r['p99']:.2f} ms  "
          f"non-2xx {r['non2xx']}  socket errors {r['errors']}  bad answers {r['bad']}", flush=True)
    return r


def paced_together(targets, seconds, args, spread):
    """One paced load on each target at the same time, so that what else the
    machine is doing then falls on all of them alike: {name: result}.
    targets: [(name, cpu or None, url, script, headers)]."""
    c0 = {name: cpu.seconds() for name, cpu, *_ in targets if cpu}
    procs = [(name, cpu, wrk_start(url, seconds, args.threads, args.connections, script, headers,
                                   pause=args.pause, spread=spread))
             for name, cpu, url, script, headers in targets]
    out = {}
    for name, cpu, proc in procs:
        out[name] = wrk_result(proc)
    for name, cpu, _ in procs:
        if cpu:
            out[name]["cores"] = (cpu.seconds() - c0[name]) / seconds
    return out


def median(values):
    v = sorted(values)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


def start_nginx(tmp, name, conf_name, ports):
    """nginx with a configuration of bench/http under a prefix of its own, the
    loopback ports in it replaced ({8710: 41234, ...}); waits for the first."""
    with open(os.path.join(HERE, "http", conf_name)) as f:
        conf = f.read()
    for old, new in ports.items():
        conf = conf.replace(f"127.0.0.1:{old}", f"127.0.0.1:{new}")
    os.makedirs(os.path.join(tmp, name))
    with open(os.path.join(tmp, name, "nginx.conf"), "w") as f:
        f.write(conf)
    nginx = shutil.which("nginx", path=os.environ.get("PATH", "") + ":/usr/sbin")
    p = subprocess.Popen([nginx, "-p", os.path.join(tmp, name) + "/", "-c", "nginx.conf", "-g", "daemon off;"])
    port = next(iter(ports.values()))
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port)).close()
            break
        except OSError:
            if p.poll() is not None:
                break
            time.sleep(0.01)
    else:
        raise RuntimeError(f"nginx ({conf_name}) did not start")
    if p.poll() is not None:
        raise RuntimeError(f"nginx ({conf_name}) did not start")
    return p


def idle_connections(name, pid, port, count):
    before = status_kib(pid, "VmRSS")
    socks = []
    request = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    dead = set()  # connections the server refused (503) or closed
    statuses = {}

    def answered(group):
        for t in group:
            try:
                head = t.recv(4096)
            except OSError:
                head = b""
            status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/1.1 ") else "closed"
            statuses[status] = statuses.get(status, 0) + 1
            if status != "200":
                dead.add(t)

    try:
        for i in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(request)
            socks.append(s)
            if len(socks) % 500 == 0:
                answered(socks[-500:])
        answered(socks[len(socks) - len(socks) % 500:])
        time.sleep(1)
        for s in socks:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    dead.add(s)
            except BlockingIOError:
                pass
            except OSError:
                dead.add(s)
        held = status_kib(pid, "VmRSS")
    finally:
        for s in socks:
            s.close()
    open_ = count - len(dead)
    print(f"{name}: {count} keep-alive connections, each after one GET /healthz (answers {statuses}): "
          f"{open_} held open; RSS {before / 1024:.1f} MiB before, {held / 1024:.1f} MiB with them", flush=True)
    return before, held, open_


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--connections", type=int, default=256)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--pause", type=int, default=50, help="ms between answer and next request in the paced runs")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of the paced runs")
    args = ap.parse_args()
    for tool in ("wrk", "nginx", "node"):
        if not shutil.which(tool, path=os.environ.get("PATH", "") + ":/usr/sbin"):
            sys.exit(f"{tool} is missing: scripts/setup.sh --bench")
    if not os.path.isdir(os.path.join(HERE, "http", "node_modules")):
        sys.exit("the SDK peer is not installed: (cd bench/http && npm ci)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.idle + 8192
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard) if hard != resource.RLIM_INFINITY else want, hard))

    tmp = tempfile.mkdtemp(prefix="dorivane-http-bench-")
    os.chmod(tmp, 0o755)
    procs = []
    try:
        # The instance, and nginx relaying to it.
        ip = free_port()
        procs.append(start_nginx(tmp, "instance", "instance.conf", {8710: ip}))
        instance = f"http://127.0.0.1:{ip}"
        rp = free_port()
        relay_proc = start_nginx(tmp, "relay", "relay.conf", {8720: rp, 8710: ip})
        procs.append(relay_proc)
        relay = (Cpu(relay_proc.pid, workers=RELAY_WORKERS), f"http://127.0.0.1:{rp}")

        # Every wrk connection is one principal (the loopback address): the
        # rate limit stays on, each call taking from its bucket, at a rate
        # no run reaches.
        env = dict(os.environ, DORIVANE_URL=instance, DORIVANE_API_KEY=KEY, DORIVANE_RATE_LIMIT=str(10**9),
                   DORIVANE_RATE_LIMIT_WRITES="0")
        env.pop("DORIVANE_HTTP_MAX_CONNECTIONS", None)

        def start(name, cmd, more=None):
            log = os.path.join(tmp, name + ".log")
            with open(log, "w") as err:
                p = subprocess.Popen(cmd, env=dict(env, **(more or {})), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=err)
            procs.append(p)
            m = wait_line(log, r"^serving MCP on http://127\.0\.0\.1:(\d+)/mcp$", p, name)
            return p, int(m.group(1))

        servers = {
            "dorivane-mcp": start("dorivane-mcp", [args.binary, "-http", "127.0.0.1:0"]),
            "sdk-peer": start("sdk-peer", ["node", os.path.join(HERE, "http", "sdk_server.mjs"), "0"]),
        }

        print(f"wrk -t{args.threads} -c{args.connections} -d{args.seconds}s, 1 KiB tool answers, {os.cpu_count()} cores", flush=True)
        results = {}
        for name, (p, port) in servers.items():
            results[name] = measure(name, Cpu(p.pid), f"http://127.0.0.1:{port}", args)
        results["nginx-relay"] = measure("nginx-relay", *relay, args)
        wrk(instance + "/v1/article/1", 2, args.threads, args.connections, headers=[f"Authorization: Bearer {KEY}"])
        direct = wrk(instance + "/v1/article/1", args.seconds, args.threads, args.connections, headers=[f"Authorization: Bearer {KEY}"])
        print(f"{'instance':<14} {direct['rps']:>10.0f} req/s    p50 {direct['p50']:.2f} ms  p99 {direct['p99']:.2f} ms", flush=True)

        d, s, n = results["dorivane-mcp"], results["sdk-peer"], results["nginx-relay"]
        per_core = (d["rps"] / d["cores"]) / (n["rps"] / n["cores"])
        print(f"\nagainst the nginx relay: calls/s {d['rps'] / n['rps']:.2f}x, CPU per call {d['cpu_us'] / n['cpu_us']:.2f}x, "
              f"calls/s per core used {per_core:.2f}x, p99 {d['p99'] / n['p99']:.2f}x", flush=True)
        print(f"calls/s: {d['rps'] / s['rps']:.1f}x the SDK peer's; CPU per call: {d['cpu_us'] / s['cpu_us']:.2f} of the peer's; "
              f"p99: {d['p99'] / direct['p99']:.2f}x the instance's straight p99 (relay: {n['p99'] / direct['p99']:.2f}x, "
              f"peer: {s['p99'] / direct['p99']:.2f}x)", flush=True)

        # One offered rate for all three, about connections / pause, loaded
        # at the same time, in --rounds rounds: the p99s of this machine move
        # from one ten-second run to the next by more than the ratio sought,
        # and loads run side by side see the same moves.
        p, port = servers["dorivane-mcp"]
        script = os.path.join(HERE, "http", "dated_call.lua")
        targets = [
            ("dorivane-mcp", Cpu(p.pid), f"http://127.0.0.1:{port}", script, ()),
            ("nginx-relay", relay[0], relay[1], script, ()),
            ("instance", None, instance + "/v1/article/1", os.path.join(HERE, "http", "paced.lua"),
             [f"Authorization: Bearer {KEY}"]),
        ]
        for spread in (False, True):
            how = ("pauses drawn at random, mean " if spread else "") + f"{args.pause} ms"
            print(f"\npaced, {how} between answer and next request on each of {args.connections} connections, "
                  f"the three loaded at once, {args.rounds} rounds:", flush=True)
            paced_together(targets, 2, args, spread)  # warm-up
            ratios, cpus = [], []
            for n in range(args.rounds):
                r = paced_together(targets, args.seconds, args, spread)
                pd, pn, pi = r["dorivane-mcp"], r["nginx-relay"], r["instance"]
                for name in ("dorivane-mcp", "nginx-relay"):
                    q = r[name]
                    print(f"  {name:<14} {q['rps']:>8.0f} calls/s  ({q['cores']:.2f} cores)  p50 {q['p50']:.2f} ms  "
                          f"p99 {q['p99']:.2f} ms  non-2xx {q['non2xx']}  socket errors {q['errors']}  "
                          f"bad answers {q['bad']}", flush=True)
                print(f"  {'instance':<14} {pi['rps']:>8.0f} req/s    p50 {pi['p50']:.2f} ms  p99 {pi['p99']:.2f} ms",
                      flush=True)
                ratios.append(pd["p99"] / pn["p99"])
                cpus.append(pd["cores"] / max(pn["cores"], 1e-9))
                print(f"  round {n + 1}: p99 {ratios[-1]:.2f}x the relay's; {pd['p99'] / pi['p99']:.2f}x the "
                      f"instance's straight p99 (relay: {pn['p99'] / pi['p99']:.2f}x)", flush=True)
            m = median(ratios)
            print(f"p99 at the same rate: {m:.2f}x the nginx relay's, median of {len(ratios)} rounds "
                  f"({min(ratios):.2f}-{max(ratios):.2f}; goal: at most 1.5x, {'met' if m <= 1.5 else 'not met'}); "
                  f"CPU {median(cpus):.2f}x the relay's", flush=True)
        print(flush=True)

        p, port = servers["dorivane-mcp"]
        idle_connections("dorivane-mcp", p.pid, port, 4096)
        p, port = start("dorivane-mcp-n", [args.binary, "-http", "127.0.0.1:0"],
                        {"DORIVANE_HTTP_MAX_CONNECTIONS": str(args.idle)})
        idle_connections(f"dorivane-mcp, DORIVANE_HTTP_MAX_CONNECTIONS={args.idle}", p.pid, port, args.idle)
        p, port = servers["sdk-peer"]
        idle_connections("sdk-peer", p.pid, port, args.idle)
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
