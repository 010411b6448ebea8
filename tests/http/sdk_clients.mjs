// Runs dorivane-mcp -http under the official MCP TypeScript SDK clients,
// against the sandbox instance: the v1 SDK's Streamable HTTP client for
// classic sessions of 2025-03-26, 2025-06-18 and 2025-11-25, and the v2
// client package pinned to the dated protocol 2026-07-28. Each client
// lists, reads the documentation resource, gets both prompts and makes real
// tool calls (one of them writes, and the write is read back). Every client
// runs against two servers: one in pass-through mode (the client's bearer
// token is the instance key) and one with a fixed key and its own client
// token.
//
//   node sdk_clients.mjs <dorivane-mcp> <dorivane-sandbox>
import assert from "node:assert/strict";
import { Client as ClientV1 } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport as TransportV1 } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { Client as ClientV2, StreamableHTTPClientTransport as TransportV2 } from "@modelcontextprotocol/client";
import { randomKey, run, startSandbox, startServer, stop } from "./lib.mjs";

const [binary, sandboxBinary] = process.argv.slice(2);
if (!binary || !sandboxBinary) {
  console.error("usage: node sdk_clients.mjs <dorivane-mcp> <dorivane-sandbox>");
  process.exit(2);
}

const CLASSIC = ["2025-03-26", "2025-06-18", "2025-11-25"];
const DATED = "2026-07-28";
const procs = [];

// Rewrites the version that the v1 client asks for in initialize, so that
// each classic version is negotiated with the same SDK client.
function withVersion(transport, version) {
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message.method === "initialize") {
      message = { ...message, params: { ...message.params, protocolVersion: version } };
    }
    return send(message, options);
  };
  return transport;
}

const bearer = (token) => ({ requestInit: { headers: { Authorization: `Bearer ${token}` } } });

async function connect(version, url, token) {
  if (version === DATED) {
    const client = new ClientV2({ name: "http-check", version: "1.0.0" }, { versionNegotiation: { mode: { pin: DATED } } });
    const transport = new TransportV2(new URL(url), bearer(token));
    await client.connect(transport);
    return { client, transport };
  }
  const client = new ClientV1({ name: "http-check", version: "1.0.0" });
  const transport = withVersion(new TransportV1(new URL(url), bearer(token)), version);
  await client.connect(transport);
  return { client, transport };
}

const text = (r) => {
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, "text");
  return r.content[0].text;
};

// One client session through every kind of request.
async function session(version, url, token, label) {
  const step = (name) => `[${label} ${version}] ${name}`;
  const { client, transport } = await connect(version, url, token);

  assert.equal(client.getServerVersion()?.name, "dorivane", step("serverInfo.name"));
  assert.equal(client.getServerVersion()?.version, "v3.10.4-beta", step("serverInfo.version"));
  assert.match(client.getInstructions() ?? "", /dorivane:\/\/docs\/llms-full\.txt/, step("instructions"));
  let sessionId;
  if (version === DATED) {
    assert.equal(client.getNegotiatedProtocolVersion(), DATED, step("dated protocol in use"));
    assert.equal(transport.sessionId, undefined, step("no session id in the dated protocol"));
  } else {
    assert.equal(transport.protocolVersion, version, step("negotiated version"));
    sessionId = transport.sessionId;
    assert.match(sessionId ?? "", /^[\x21-\x7e]{22,}$/, step("session id issued"));
  }

  const tools = await client.listTools();
  assert.equal(tools.tools.length, 30, step("30 tools"));
  assert.equal(tools.tools[0].name, "cancel_article_schedule", step("first tool"));
  assert.equal(tools.tools.at(-1).name, "upload_media", step("last tool"));

  const resources = await client.listResources();
  assert.deepEqual(
    resources.resources.map((r) => [r.uri, r.name, r.mimeType]),
    [["dorivane://docs/llms-full.txt", "llms-full.txt", "text/plain"]],
    step("resources/list"),
  );
  const docs = await client.readResource({ uri: "dorivane://docs/llms-full.txt" });
  assert.equal(docs.contents.length, 1, step("one document"));
  assert.ok(docs.contents[0].text.startsWith("# Dorivane sandbox\n"), step("resources/read gives the sandbox's rules"));

  const prompts = await client.listPrompts();
  assert.deepEqual(prompts.prompts.map((p) => p.name), ["migrate_to_localization", "write_and_publish_article"], step("prompts/list"));
  const write = await client.getPrompt({ name: "write_and_publish_article", arguments: { topic: "solar roofs" } });
  assert.equal(
    write.messages[0].content.text,
    "Write an article about solar roofs for this Dorivane instance. Create it as a draft with create_article, " +
      "run check_seo and fix what is worth fixing with update_article_body, then show me the result and ask before calling publish_article.",
    step("write prompt"),
  );
  const migrate = await client.getPrompt({ name: "migrate_to_localization", arguments: { site: "blog", target_lang: "fr" } });
  const lines = migrate.messages[0].content.text.split("\n");
  assert.equal(lines.length, 12, step("migration prompt has twelve lines"));
  assert.equal(lines[0], "Add translations to the stories of the Dorivane site blog for the language fr. Follow these steps in order.", step("migration prompt"));

  // Real calls: a read, a write read back, a public read and a refusal by the instance.
  const sites = await client.callTool({ name: "list_sites", arguments: {} });
  assert.notEqual(sites.isError, true, step("list_sites"));
  assert.match(text(sites), /"blog"/, step("list_sites names blog"));
  const title = `HTTP check ${label} ${version} ${randomKey().slice(0, 8)}`;
  const created = await client.callTool({ name: "create_article", arguments: { title, body: "<p>Over HTTP.</p>" } });
  assert.notEqual(created.isError, true, step(`create_article: ${JSON.stringify(created)}`));
  const id = JSON.parse(text(created)).id;
  assert.ok(Number.isInteger(id), step("create_article gives an id"));
  const read = await client.callTool({ name: "get_article", arguments: { id } });
  assert.notEqual(read.isError, true, step("get_article"));
  assert.equal(JSON.parse(text(read)).title, title, step("get_article reads the write back"));
  const page = await client.callTool({ name: "lookup_public_article", arguments: { site: "blog", lang: "en", slug: "welcome-to-the-sandbox" } });
  assert.notEqual(page.isError, true, step("lookup_public_article"));
  assert.equal(JSON.parse(text(page)).title, "Welcome to the sandbox", step("public read"));
  const missing = await client.callTool({ name: "get_article", arguments: { id: 987654321 } });
  assert.equal(missing.isError, true, step("missing article is an error result"));
  assert.match(text(missing), /^HTTP 404: /, step("refusal text"));
  const bad = await client.callTool({ name: "get_article", arguments: { id: "7" } });
  assert.equal(bad.isError, true, step("argument check"));
  assert.equal(
    text(bad),
    'validating "arguments": validating root: validating /properties/id: type: 7 has type "string", want "integer"',
    step("argument check text"),
  );

  if (sessionId) {
    // DELETE ends the session: the same id is then unknown.
    await transport.terminateSession();
    const after = await fetch(url, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        Authorization: `Bearer ${token}`,
        "Mcp-Session-Id": sessionId,
        "MCP-Protocol-Version": version,
      },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
    });
    assert.equal(after.status, 404, step("a deleted session is unknown"));
  }
  await client.close();
  console.log(`ok ${label} ${version}`);
}

async function main() {
  const sandbox = await startSandbox(sandboxBinary);
  procs.push(sandbox.proc);
  const token = randomKey();
  const passThrough = await startServer(binary, { DORIVANE_URL: sandbox.url });
  procs.push(passThrough.proc);
  const fixed = await startServer(binary, { DORIVANE_URL: sandbox.url, DORIVANE_API_KEY: sandbox.key, DORIVANE_HTTP_TOKEN: token });
  procs.push(fixed.proc);

  for (const version of [...CLASSIC, DATED]) {
    await session(version, passThrough.url, sandbox.key, "pass-through");
    await session(version, fixed.url, token, "fixed-key");
  }

  // Pass-through: the instance judges the token, so a wrong one is refused
  // by the instance for keyed tools while the public reads still work.
  for (const version of ["2025-11-25", DATED]) {
    const wrong = "wrong-" + randomKey();
    const { client } = await connect(version, passThrough.url, wrong);
    const sites = await client.callTool({ name: "list_sites", arguments: {} });
    assert.equal(sites.isError, true, `[${version}] wrong token: list_sites refused`);
    assert.match(text(sites), /^HTTP 401: /, `[${version}] wrong token: the instance's refusal`);
    const page = await client.callTool({ name: "lookup_public_article", arguments: { site: "blog", lang: "en", slug: "welcome-to-the-sandbox" } });
    assert.notEqual(page.isError, true, `[${version}] wrong token: public read served`);
    await client.close();
    assert.ok(!passThrough.proc.err.includes(wrong), `[${version}] the token is not logged`);
    console.log(`ok pass-through wrong token ${version}`);
  }

  for (const { proc } of [passThrough, fixed]) {
    for (const secret of [sandbox.key, token]) assert.ok(!proc.err.includes(secret), "no key or token in the server's log");
  }
  for (const { proc } of [passThrough, fixed]) {
    const { code, signal } = await stop(proc);
    assert.equal(code, 0, `the server exits 0 on SIGTERM (got ${code ?? signal}): ${proc.err.slice(-500)}`);
    assert.equal(proc.out, "", "standard output stays unused");
  }
}

await run(main, async () => {
  for (const p of procs) await stop(p);
});
