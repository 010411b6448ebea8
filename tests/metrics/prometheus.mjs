// The metrics under Debian's real Prometheus tools: promtool accepts the
// examples (scrape configuration, alert rules) and a scrape of a server
// that has made calls, with no warning; a prometheus server scraping it
// every second answers a query with the counts of those calls.
//
//   node prometheus.mjs DORIVANE_MCP DORIVANE_SANDBOX EXAMPLES_DIR
//
// Fails, never skips, when prometheus or promtool is missing.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [binary, sandbox, examples] = process.argv.slice(2);
const children = [];
const temp = mkdtempSync(join(tmpdir(), "dorivane-prometheus-"));

function fail(message) {
  console.error("FAIL " + message);
  for (const c of children) c.kill("SIGKILL");
  rmSync(temp, { recursive: true, force: true });
  process.exit(1);
}

for (const tool of ["prometheus", "promtool"]) {
  const r = spawnSync(tool, ["--version"], { encoding: "utf8" });
  if (r.error || r.status !== 0) fail(`${tool} is missing: run scripts/setup.sh --test`);
}

function promtool(args, input) {
  const r = spawnSync("promtool", args, { encoding: "utf8", input });
  return { status: r.status, out: (r.stdout || "") + (r.stderr || "") };
}

// A child whose standard error (or output) is watched for a line.
function start(cmd, args, env, stream, pattern, what) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let text = "";
  const found = new Promise((resolve) => {
    const on = (chunk) => {
      text += chunk;
      const m = text.match(pattern);
      if (m) resolve(m);
    };
    child[stream].setEncoding("utf8").on("data", on);
    child.on("exit", () => resolve(null));
  });
  const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 20000));
  return Promise.race([found, timeout]).then((m) => {
    if (!m) fail(`${what} did not start: ${text}`);
    return { child, match: m };
  });
}

function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const port = s.address().port;
      s.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The examples.
let r = promtool(["check", "config", join(examples, "prometheus.yml")]);
if (r.status !== 0) fail("promtool check config examples/prometheus.yml:\n" + r.out);
r = promtool(["check", "rules", join(examples, "alerts.yml")]);
if (r.status !== 0) fail("promtool check rules examples/alerts.yml:\n" + r.out);

// The sandbox instance and the server in the HTTP mode, with metrics.
const sb = await start(sandbox, ["--port", "0", "--key", "sandbox-key"], {}, "stdout", /PORT (\d+)/, "the sandbox");
const srv = await start(
  binary,
  ["-http", "127.0.0.1:0"],
  {
    DORIVANE_URL: `http://127.0.0.1:${sb.match[1]}`,
    DORIVANE_API_KEY: "sandbox-key",
    DORIVANE_HTTP_TOKEN: "",
    DORIVANE_METRICS_ADDR: "127.0.0.1:0",
  },
  "stderr",
  /serving metrics on http:\/\/127\.0\.0\.1:(\d+)\/metrics\n(?:.|\n)*serving MCP on http:\/\/127\.0\.0\.1:(\d+)\/mcp\n/,
  "the server",
);
const [, metricsPort, mcpPort] = srv.match;

const calls = 3;
for (let id = 1; id <= calls; ++id) {
  const res = await fetch(`http://127.0.0.1:${mcpPort}/mcp`, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "MCP-Protocol-Version": "2026-07-28",
    },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id,
      method: "tools/call",
      params: {
        name: "list_articles",
        arguments: {},
        _meta: {
          "io.modelcontextprotocol/protocolVersion": "2026-07-28",
          "io.modelcontextprotocol/clientCapabilities": {},
        },
      },
    }),
  });
  const body = await res.json();
  if (res.status !== 200 || !body.result || body.result.isError) fail(`call ${id}: ${res.status} ${JSON.stringify(body)}`);
}

// promtool on a scrape: accepted, and not a word of warning.
const scrape = await (await fetch(`http://127.0.0.1:${metricsPort}/metrics`)).text();
r = promtool(["check", "metrics"], scrape);
if (r.status !== 0 || r.out.trim() !== "") fail("promtool check metrics:\n" + r.out + "\n" + scrape);

// prometheus scrapes it every second; its query API sees the calls.
const promPort = await freePort();
writeFileSync(
  join(temp, "prometheus.yml"),
  `global:
  scrape_interval: 1s
scrape_configs:
  - job_name: dorivane-mcp
    static_configs:
      - targets: ["127.0.0.1:${metricsPort}"]
`,
);
await start(
  "prometheus",
  [
    `--config.file=${join(temp, "prometheus.yml")}`,
    `--storage.tsdb.path=${join(temp, "data")}`,
    `--web.listen-address=127.0.0.1:${promPort}`,
  ],
  {},
  "stderr",
  /Server is ready to receive web requests/,
  "prometheus",
);

const want = [
  ['dorivane_cms_requests_total{job="dorivane-mcp",status_class="2xx"}', String(calls)],
  [
    'sum(mcp_server_operation_duration_seconds_count{mcp_method_name="tools/call",gen_ai_tool_name="list_articles",error_type=""})',
    String(calls),
  ],
  ['dorivane_build_info{job="dorivane-mcp"}', "1"],
];
let last = "";
for (const [query, value] of want) {
  let ok = false;
  for (let i = 0; i < 60 && !ok; ++i) {
    const res = await fetch(`http://127.0.0.1:${promPort}/api/v1/query?query=${encodeURIComponent(query)}`);
    const body = await res.json();
    last = JSON.stringify(body);
    const result = body.data && body.data.result;
    ok = body.status === "success" && result.length === 1 && result[0].value[1] === value;
    if (!ok) await sleep(500);
  }
  if (!ok) fail(`prometheus: ${query} is not ${value}: ${last}`);
}

for (const c of children) c.kill("SIGTERM");
await sleep(200);
rmSync(temp, { recursive: true, force: true });
console.log("ok: promtool accepts the examples and a scrape; prometheus sees the calls");
process.exit(0);
