// Helpers shared by the -http checks: starting the sandbox instance and
// dorivane-mcp in -http mode as child processes, and stopping them.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";

// Starts a child process with its standard output and error collected in
// memory (proc.out, proc.err); proc.exited resolves to {code, signal}.
export function start(command, args, env) {
  const proc = spawn(command, args, { env: { PATH: process.env.PATH ?? "", ...env }, stdio: ["ignore", "pipe", "pipe"] });
  proc.out = "";
  proc.err = "";
  proc.stdout.on("data", (c) => (proc.out += c));
  proc.stderr.on("data", (c) => (proc.err += c));
  proc.exited = new Promise((r) => proc.on("exit", (code, signal) => r({ code, signal })));
  return proc;
}

// Waits until text read by get() matches re, or the process ends, or the time
// runs out; returns the match.
async function waitFor(proc, get, re, what, ms = 15000) {
  const deadline = Date.now() + ms;
  let ended = false;
  proc.exited.then(() => (ended = true));
  for (;;) {
    const m = get().match(re);
    if (m) return m;
    if (ended) throw new Error(`${what} ended before it was ready: ${JSON.stringify(proc.err.slice(-2000))}`);
    if (Date.now() > deadline) throw new Error(`${what} not ready after ${ms} ms: ${JSON.stringify(proc.err.slice(-2000))}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

export const randomKey = () => randomBytes(16).toString("hex");

// The sandbox instance on a free loopback port, with a fresh key.
export async function startSandbox(binary, key = randomKey()) {
  const proc = start(binary, ["--port", "0", "--key", key], {});
  const m = await waitFor(proc, () => proc.out, /^PORT (\d+)$/m, "dorivane-sandbox");
  return { proc, key, url: `http://127.0.0.1:${m[1]}` };
}

// dorivane-mcp serving -http on addr (a free loopback port by default), with
// the given environment (DORIVANE_URL, DORIVANE_API_KEY, ...). Resolves once
// the server has written the line that names its endpoint.
export async function startServer(binary, env, addr = "127.0.0.1:0", args = []) {
  const proc = start(binary, ["-http", addr, ...args], env);
  const m = await waitFor(proc, () => proc.err, /^serving MCP on (http:\/\/\S+\/mcp)$/m, "dorivane-mcp -http");
  return { proc, url: m[1], port: Number(new URL(m[1]).port) };
}

// Ends a process with SIGTERM and waits for it (SIGKILL after 15 s).
export async function stop(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return proc.exited;
  proc.kill("SIGTERM");
  const timer = setTimeout(() => proc.kill("SIGKILL"), 15000);
  const r = await proc.exited;
  clearTimeout(timer);
  return r;
}

// Runs the checks of main() and exits 1 with the failing step when one fails.
export async function run(main, cleanup) {
  let failed = false;
  try {
    await main();
  } catch (e) {
    failed = true;
    console.error(`FAIL ${e.stack ?? e}`);
  }
  try {
    await cleanup();
  } catch (e) {
    failed = true;
    console.error(`FAIL cleanup: ${e.stack ?? e}`);
  }
  process.exit(failed ? 1 : 0);
}
