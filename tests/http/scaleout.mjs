// Scale-out end to end: three dorivane-mcp -http processes behind nginx on
// loopback, with the load-balancer configuration shipped in deploy/nginx.conf
// (only its addresses and the log paths are rewritten).
//
//   node scaleout.mjs <dorivane-mcp> <deploy/nginx.conf> [nginx]
//
// 1. Classic sessions through nginx: each session's calls all reach the
//    process that answered its initialize, and the sessions spread over the
//    processes; a session ended with DELETE is then unknown.
// 2. 2,000 dated tools/call from 64 concurrent clients: each is answered
//    exactly once and with its own result, spread over all three processes.
//    In the middle one process is killed with SIGKILL: only calls that were in
//    flight then fail, each with an HTTP error from nginx and without reaching
//    the instance through another process; the calls after it go on through
//    the other two. Each failed call gets nginx's 502.
// 3. Classic sessions held by the official TypeScript SDK client (v2), one on
//    each process, across that SIGKILL: those on the live processes go on; the
//    one on the killed process gets 404 with the JSON-RPC error a process
//    gives for a session it does not know (the SDK's error carries the 404,
//    on which applications connect again), and a new client's initialize
//    through nginx then starts a session on a live process that works.
// 4. nginx's rate limit, one over all processes per credential: one
//    credential's calls beyond its burst get nginx's 429 with Retry-After and
//    a JSON-RPC error, and none of those reaches the instance, while another
//    credential's calls all pass. (The processes' own limits are off: behind
//    nginx with a fixed key they would see every client as nginx's address.)
//
// Each process has a fake instance port of its own, so the instance knows
// which process forwarded a call and names it in the answer.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { Client, SdkHttpError, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { randomKey, run, start, startServer, stop } from "./lib.mjs";

const [binary, confPath, nginxArg] = process.argv.slice(2);
if (!binary || !confPath) {
  console.error("usage: node scaleout.mjs <dorivane-mcp> <nginx.conf> [nginx]");
  process.exit(2);
}
const nginx = nginxArg ?? "nginx";
try {
  execFileSync(nginx, ["-v"], { stdio: "ignore" });
} catch {
  console.error(`FAIL nginx is missing (${nginx}): install Debian's nginx (scripts/setup.sh --test)`);
  process.exit(1);
}

const CALLS = 2000;
const CLIENTS = 64;
const KILL_AFTER = 700; // completed calls before the SIGKILL
const DELAY_MS = 20; // the instance's answer time, so that calls are in flight
const KILLED = 1;
const KEY = randomKey();
const DATED = "2026-07-28";
const procs = [];
const servers = [];
const sdkClients = [];
let nginxProc;
let tmp;

// The fake instance, one port per process: GET /v1/article/N answers
// {"id":N,"via":k} after DELAY_MS, k being the port's process.
const seen = new Map(); // article id -> [k, ...] in arrival order
const instances = [];
async function startInstances() {
  for (let k = 0; k < 3; ++k) {
    const srv = http.createServer((req, res) => {
      const m = req.url.match(/^\/v1\/article\/(\d+)/);
      if (req.headers.authorization !== `Bearer ${KEY}` || req.method !== "GET" || !m) {
        res.writeHead(404, { "Content-Type": "application/json" });
        return res.end('{"error":"not_found"}');
      }
      const id = Number(m[1]);
      if (!seen.has(id)) seen.set(id, []);
      seen.get(id).push(k);
      setTimeout(() => {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ id, via: k }));
      }, DELAY_MS);
    });
    srv.keepAliveTimeout = 60000;
    await new Promise((r) => srv.listen(0, "127.0.0.1", r));
    instances.push(srv);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// deploy/nginx.conf with the addresses of this run: 8700 is nginx's own port,
// 8701 to 8703 the three processes.
function writeConf(dir, port, backends) {
  let conf = fs.readFileSync(confPath, "utf8");
  assert.match(conf, /127\.0\.0\.1:8700;/, "nginx.conf listens on 127.0.0.1:8700");
  conf = conf.replaceAll("127.0.0.1:8700", `127.0.0.1:${port}`);
  conf = conf.replaceAll("127\\.0\\.0\\.1:8700", `127\\.0\\.0\\.1:${port}`);
  backends.forEach((p, i) => {
    const n = 8701 + i;
    assert.ok(conf.includes(`127.0.0.1:${n}`), `nginx.conf names 127.0.0.1:${n}`);
    conf = conf.replaceAll(`127.0.0.1:${n}`, `127.0.0.1:${p}`).replaceAll(`127\\.0\\.0\\.1:${n}`, `127\\.0\\.0\\.1:${p}`);
  });
  fs.writeFileSync(path.join(dir, "nginx.conf"), conf);
}

async function startNginx(backends) {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "dorivane-nginx-"));
  fs.chmodSync(tmp, 0o755); // nginx's workers may run as another user when started as root
  for (let attempt = 0; ; ++attempt) {
    const port = await freePort();
    writeConf(tmp, port, backends);
    const proc = start(nginx, ["-p", tmp + "/", "-c", "nginx.conf", "-g", "daemon off;"], {});
    const base = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 10000;
    while (Date.now() < deadline && proc.exitCode === null) {
      try {
        const r = await fetch(`${base}/healthz`);
        if (r.status === 200 && (await r.text()) === "ok") return { proc, base };
      } catch {}
      await new Promise((r) => setTimeout(r, 20));
    }
    await stop(proc);
    const log = fs.existsSync(path.join(tmp, "error.log")) ? fs.readFileSync(path.join(tmp, "error.log"), "utf8") : "";
    if (attempt < 3 && /Address already in use/.test(log + proc.err)) continue;
    throw new Error(`nginx did not start: ${proc.err}${log}`);
  }
}

const agent = new http.Agent({ keepAlive: true, maxSockets: CLIENTS });

// One POST to /mcp; resolves to {status, headers, body}. Never rejects: a
// broken connection is {status: 0, error}.
function post(url, headers, message, agentName = "scaleout") {
  const body = JSON.stringify(message);
  return new Promise((resolve) => {
    const req = http.request(
      url,
      {
        method: "POST",
        agent,
        headers: {
          "Content-Type": "application/json",
          Accept: "application/json, text/event-stream",
          "Content-Length": Buffer.byteLength(body),
          "User-Agent": agentName,
          ...headers,
        },
      },
      (res) => {
        let data = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (data += c));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
        res.on("error", (error) => resolve({ status: 0, error }));
      },
    );
    req.on("error", (error) => resolve({ status: 0, error }));
    req.end(body);
  });
}

// The JSON-RPC answer in a response, plain JSON or the last message of an SSE stream.
function answerOf(r) {
  if ((r.headers["content-type"] ?? "").startsWith("text/event-stream")) {
    const messages = r.body
      .split(/\n\n/)
      .map((ev) => ev.split("\n").filter((l) => l.startsWith("data:")).map((l) => l.slice(5).trimStart()).join("\n"))
      .filter((d) => d)
      .map((d) => JSON.parse(d));
    return messages.filter((m) => "id" in m).at(-1);
  }
  return JSON.parse(r.body);
}

// The instance's answer inside a tools/call result: {id, via}.
function viaOf(answer) {
  assert.ok(answer?.result, `a result: ${JSON.stringify(answer)}`);
  assert.notEqual(answer.result.isError, true, `not an error result: ${JSON.stringify(answer)}`);
  return JSON.parse(answer.result.content[0].text);
}

const datedCall = (id) => ({
  jsonrpc: "2.0",
  id,
  method: "tools/call",
  params: {
    name: "get_article",
    arguments: { id },
    _meta: {
      "io.modelcontextprotocol/protocolVersion": DATED,
      "io.modelcontextprotocol/clientCapabilities": {},
      "io.modelcontextprotocol/clientInfo": { name: "scaleout", version: "1.0.0" },
    },
  },
});
const datedHeaders = { "MCP-Protocol-Version": DATED, "Mcp-Method": "tools/call", "Mcp-Name": "get_article" };

// A process's own answer to a session id it does not know (a deleted one).
let unknownSession;

async function classicSessions(url) {
  const SESSIONS = 12;
  const CALLS_EACH = 5;
  const home = [];
  for (let s = 0; s < SESSIONS; ++s) {
    const init = await post(url, {}, {
      jsonrpc: "2.0",
      id: 0,
      method: "initialize",
      params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "scaleout", version: "1.0.0" } },
    });
    assert.equal(init.status, 200, `initialize through nginx: ${init.status} ${init.body}`);
    const sid = init.headers["mcp-session-id"];
    assert.ok(sid, "initialize gives a session id");
    const headers = { "Mcp-Session-Id": sid, "MCP-Protocol-Version": "2025-11-25" };
    const note = await post(url, headers, { jsonrpc: "2.0", method: "notifications/initialized" });
    assert.equal(note.status, 202, `notifications/initialized: ${note.status} ${note.body}`);
    const vias = new Set();
    for (let c = 0; c < CALLS_EACH; ++c) {
      const id = 100000 + s * 100 + c;
      const r = await post(url, headers, { jsonrpc: "2.0", id: c + 1, method: "tools/call", params: { name: "get_article", arguments: { id } } });
      assert.equal(r.status, 200, `session ${s} call ${c}: ${r.status} ${r.body}`);
      const answer = answerOf(r);
      assert.equal(answer.id, c + 1, "the answer to this request");
      const got = viaOf(answer);
      assert.equal(got.id, id, "the instance's answer for this call");
      vias.add(got.via);
    }
    assert.equal(vias.size, 1, `session ${s}: every call on one process (got ${[...vias]})`);
    home.push([...vias][0]);
    const del = await new Promise((resolve) => {
      const req = http.request(url, { method: "DELETE", agent, headers }, (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      });
      req.on("error", () => resolve(0));
      req.end();
    });
    assert.ok(del >= 200 && del < 300, `DELETE ends the session (${del})`);
    const after = await post(url, headers, { jsonrpc: "2.0", id: 99, method: "tools/list" });
    assert.equal(after.status, 404, `a deleted session is unknown (${after.status})`);
    unknownSession = after;
  }
  assert.ok(new Set(home).size >= 2, `sessions spread over the processes (all on ${home[0]})`);
  console.log(`ok classic sessions: ${SESSIONS} sessions, homes ${JSON.stringify(home)}`);
}

// nginx's access log: for each dated call (by its User-Agent), the address of
// the process it went to last and the status.
function accessLog() {
  const calls = new Map();
  for (const line of fs.readFileSync(path.join(tmp, "access.log"), "utf8").split("\n")) {
    const m = line.match(/" (\d{3}) \d+ \S+ upstream "([^"]*)" "([^"]*)" "[^"]*" "scaleout\/(\d+)" [0-9a-f]{32}$/);
    if (!m) continue;
    const id = Number(m[4]);
    assert.ok(!calls.has(id), `call ${id} appears twice in nginx's access log`);
    calls.set(id, { status: Number(m[1]), upstream: m[2].split(", ").at(-1), upstreamStatus: m[3] });
  }
  return calls;
}

async function datedLoad(url) {
  const outcomes = new Array(CALLS + 1);
  let next = 1;
  let done = 0;
  let killedAt = null;
  let deadAt = null;
  const killed = servers[KILLED];
  async function client() {
    while (next <= CALLS) {
      const id = next++;
      const started = performance.now();
      const r = await post(url, datedHeaders, datedCall(id), `scaleout/${id}`);
      outcomes[id] = { started, ended: performance.now(), r };
      if (++done === KILL_AFTER) {
        killed.proc.kill("SIGKILL");
        killedAt = performance.now();
        killed.proc.exited.then(() => (deadAt = performance.now()));
      }
    }
  }
  await Promise.all(Array.from({ length: CLIENTS }, client));
  assert.ok(killedAt !== null, "the process was killed during the run");

  const answeredBy = [0, 0, 0];
  const failed = [];
  const late = [];
  assert.ok(deadAt !== null, "the killed process was reaped");
  // nginx writes a request's log line once it has sent the answer, so the
  // last lines may still be on their way when the last answers are in.
  let served = accessLog();
  for (let i = 0; i < 100 && served.size < CALLS; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    served = accessLog();
  }
  for (let id = 1; id <= CALLS; ++id) {
    const { started, ended, r } = outcomes[id];
    const arrivals = seen.get(id) ?? [];
    assert.ok(arrivals.length <= 1, `call ${id} reached the instance ${arrivals.length} times (${arrivals})`);
    if (r.status === 200) {
      const answer = answerOf(r);
      assert.equal(answer.jsonrpc, "2.0");
      assert.equal(answer.id, id, `call ${id} got the answer of ${answer.id}`);
      const got = viaOf(answer);
      assert.equal(got.id, id, `call ${id} got the instance's answer for ${got.id}`);
      assert.deepEqual(arrivals, [got.via], `call ${id} answered by the process that asked the instance`);
      if (started > deadAt) assert.notEqual(got.via, KILLED, `call ${id} after the kill went to the killed process`);
      assert.equal(served.get(id)?.upstream, `127.0.0.1:${servers[got.via].port}`, `nginx logged call ${id} at the process that answered`);
      answeredBy[got.via]++;
    } else {
      failed.push(id);
      assert.equal(r.status, 502, `call ${id} failed with ${r.status} ${r.error ?? r.body.slice(0, 200)}`);
      assert.match(String(r.headers?.server ?? ""), /^nginx/, `call ${id}: the error is nginx's`);
      assert.match(String(r.headers["content-type"]), /^text\/html/, `call ${id}: nginx's 502 page`);
      // nginx logs the process it sent each call to: a failed call must have
      // been sent to the killed one (while it was dying, or on a kept-alive
      // connection that nginx had not yet seen closed), and never on.
      const line = served.get(id);
      assert.ok(line, `call ${id} is in nginx's access log`);
      assert.equal(line.upstream, `127.0.0.1:${killed.port}`, `failed call ${id} was sent to ${line.upstream}, not the killed process`);
      assert.ok(started < deadAt + 1000, `call ${id} failed ${(started - deadAt).toFixed(0)} ms after the process was gone`);
      assert.ok(ended > killedAt, `call ${id} failed before the kill`);
      assert.ok(arrivals.every((k) => k === KILLED), `failed call ${id} reached the instance through another process`);
      late.push(started - killedAt);
    }
  }
  assert.ok(failed.length >= 1, "some calls were in flight on the killed process");
  assert.ok(failed.length <= CLIENTS, `${failed.length} failures, more than the calls in flight`);
  for (let k = 0; k < 3; ++k) assert.ok(answeredBy[k] > 0, `process ${k} answered no call (${answeredBy})`);
  const after = outcomes.filter((o, id) => id > 0 && o.started > killedAt).length;
  assert.ok(after > CALLS / 4, `calls went on after the kill (${after})`);
  console.log(`ok dated load: ${CALLS} calls, answered per process ${JSON.stringify(answeredBy)}, ` +
    `${failed.length} failed (in flight on the killed process, sent from ${Math.min(...late).toFixed(0)} to ` +
    `${Math.max(...late).toFixed(0)} ms after the SIGKILL; it was gone ${(deadAt - killedAt).toFixed(0)} ms after it), ${after} sent after the kill`);
}

// A classic session of the SDK client through nginx, with the process that
// holds it (read off a call's answer) and its session id.
async function sdkSession(url, label) {
  const client = new Client({ name: "scaleout-sdk", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  sdkClients.push(client);
  const sid = transport.sessionId;
  assert.match(sid ?? "", /\.[abc]$/, `${label}: the session id carries nginx's tag (${sid})`);
  const home = await sdkCall(client, 200000 + sdkClients.length, `${label} first call`);
  assert.equal(sid.at(-1), "abc"[home], `${label}: the tag names the process that answers (${sid} on ${home})`);
  return { client, transport, sid, home };
}

// One get_article call through the SDK client; resolves to the process that
// answered it.
async function sdkCall(client, id, label) {
  const r = await client.callTool({ name: "get_article", arguments: { id } });
  assert.notEqual(r.isError, true, `${label}: ${JSON.stringify(r)}`);
  const got = JSON.parse(r.content[0].text);
  assert.equal(got.id, id, `${label}: the instance's answer for this call`);
  return got.via;
}

// One SDK session on each process, opened before the SIGKILL.
async function openSdkSessions(url) {
  const held = [];
  for (let n = 0; n < 9 && held.filter(Boolean).length < 3; ++n) {
    const s = await sdkSession(url, `SDK session ${n}`);
    if (held[s.home]) await s.client.close();
    else held[s.home] = s;
  }
  assert.equal(held.filter(Boolean).length, 3, "SDK sessions on all three processes");
  return held;
}

// After the SIGKILL: the sessions on the live processes go on, the killed
// process's session is answered 404 as unknown, and a new session works.
async function sdkRecovery(url, held) {
  for (const [k, s] of held.entries()) {
    if (k === KILLED) continue;
    assert.equal(await sdkCall(s.client, 300000 + k, `SDK session on process ${k} after the kill`), k, "still on its process");
  }
  const lost = held[KILLED];
  const failure = await lost.client.callTool({ name: "get_article", arguments: { id: 300100 } }).then(
    (r) => assert.fail(`a call on the killed process's session was answered: ${JSON.stringify(r)}`),
    (e) => e,
  );
  assert.ok(failure instanceof SdkHttpError, `the SDK client fails with an HTTP error: ${failure}`);
  assert.equal(failure.status, 404, `the killed process's session is unknown to the SDK client: ${failure.status} ${failure.message}`);

  // The answer itself, as a client without the SDK sees it: a process's own
  // answer for an unknown session, but for the id, which nginx does not read.
  const headers = { "Mcp-Session-Id": lost.sid, "MCP-Protocol-Version": "2025-11-25" };
  const raw = await post(url, headers, { jsonrpc: "2.0", id: 7, method: "tools/list" });
  assert.equal(raw.status, 404, `a request on the killed process's session: ${raw.status} ${raw.body}`);
  assert.equal(raw.headers["content-type"], "application/json", "the answer is JSON");
  const answer = JSON.parse(raw.body);
  const own = JSON.parse(unknownSession.body);
  assert.equal(unknownSession.headers["content-type"], "application/json");
  assert.deepEqual(answer, { jsonrpc: "2.0", id: null, error: own.error }, `nginx answers as a process does (${unknownSession.body})`);
  assert.deepEqual(own.error, { code: -32001, message: "Session not found" }, "a process's answer for an unknown session");

  // What clients do on 404: connect again, which starts a new session.
  await lost.client.close();
  const again = await sdkSession(url, "SDK session after the kill");
  assert.notEqual(again.home, KILLED, "the new session is on a live process");
  assert.notEqual(again.sid, lost.sid, "a new session id");
  assert.equal(await sdkCall(again.client, 300200, "the new session's second call"), again.home, "on its process");
  const live = [0, 1, 2].filter((k) => k !== KILLED).join(" and ");
  console.log(`ok classic recovery: SDK sessions on processes ${live} went on; the one on process ${KILLED} got 404 ` +
    `"${answer.error.message}" and its client's new session went to process ${again.home}`);
}

// nginx's limit_req: a burst of 100 at once (nodelay), then 10 a second.
async function proxyLimit(url) {
  const CALLS_A = 300;
  const CALLS_B = 40;
  const FIRST = 500000;
  const started = performance.now();
  const results = new Array(CALLS_A);
  let next = 0;
  async function clientA() {
    while (next < CALLS_A) {
      const i = next++;
      results[i] = await post(url, { ...datedHeaders, Authorization: "Bearer credential-a" }, datedCall(FIRST + i));
    }
  }
  await Promise.all(Array.from({ length: 16 }, clientA));
  const elapsed = (performance.now() - started) / 1000;
  const passed = results.filter((r) => r.status === 200);
  const limited = results.filter((r) => r.status === 429);
  assert.equal(passed.length + limited.length, CALLS_A, `every call 200 or 429: ${[...new Set(results.map((r) => r.status))]}`);
  const most = 101 + Math.ceil(10 * elapsed) + 1;
  assert.ok(passed.length >= 100 && passed.length <= most,
    `${passed.length} of ${CALLS_A} calls passed in ${elapsed.toFixed(2)} s: the burst of 100 and 10 a second (at most ${most})`);
  assert.ok(limited.length > 0, "calls beyond the burst were limited");
  for (const r of limited) {
    assert.match(String(r.headers.server ?? ""), /^nginx/, "the 429 is nginx's");
    assert.equal(r.headers["retry-after"], "1");
    assert.equal(r.headers["content-type"], "application/json");
    const answer = JSON.parse(r.body);
    assert.equal(answer.error.code, -32029, r.body);
    assert.match(answer.error.message, /^rate limit exceeded: /);
  }
  for (let i = 0; i < CALLS_A; ++i) {
    const arrivals = seen.get(FIRST + i) ?? [];
    assert.equal(arrivals.length, results[i].status === 200 ? 1 : 0, `call ${FIRST + i} (${results[i].status}) reached the instance ${arrivals.length} times`);
  }
  // Another credential has a bucket of its own.
  const b = await Promise.all(Array.from({ length: CALLS_B }, (_, i) =>
    post(url, { ...datedHeaders, Authorization: "Bearer credential-b" }, datedCall(FIRST + CALLS_A + i))));
  assert.deepEqual([...new Set(b.map((r) => r.status))], [200], "another credential's calls all pass");
  console.log(`ok proxy rate limit: credential a ${passed.length} passed and ${limited.length} got 429 in ` +
    `${elapsed.toFixed(2)} s; credential b ${CALLS_B} of ${CALLS_B} passed`);
}

async function main() {
  await startInstances();
  for (let k = 0; k < 3; ++k) {
    const s = await startServer(binary, {
      DORIVANE_URL: `http://127.0.0.1:${instances[k].address().port}`,
      DORIVANE_API_KEY: KEY,
      DORIVANE_RATE_LIMIT: "0",
      DORIVANE_RATE_LIMIT_WRITES: "0",
    });
    servers.push(s);
    procs.push(s.proc);
  }
  const lb = await startNginx(servers.map((s) => s.port));
  nginxProc = lb.proc;
  const url = `${lb.base}/mcp`;
  await classicSessions(url);
  const held = await openSdkSessions(url);
  await datedLoad(url);
  await sdkRecovery(url, held);
  await proxyLimit(url);
  for (const [k, s] of servers.entries()) {
    if (k === KILLED) continue;
    const { code } = await stop(s.proc);
    assert.equal(code, 0, `process ${k} exits 0 on SIGTERM: ${s.proc.err.slice(-500)}`);
    assert.ok(!s.proc.err.includes(KEY), "the key is not logged");
  }
}

await run(main, async () => {
  for (const c of sdkClients) await c.close().catch(() => {});
  for (const p of procs) await stop(p);
  if (nginxProc) await stop(nginxProc);
  for (const srv of instances) srv.close();
  agent.destroy();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});
