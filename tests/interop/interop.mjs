// Interop check: runs the built dorivane-mcp under the official MCP
// TypeScript SDK client, against a small fake instance served here, once per
// protocol version (the oldest the SDK still speaks and its newest).
//
//   node interop.mjs <path-to-dorivane-mcp>
//
// Exits 0 when every step gave the expected answer; prints the failing step
// otherwise.
import http from "node:http";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";

const binary = process.argv[2];
if (!binary) {
  console.error("usage: node interop.mjs <dorivane-mcp>");
  process.exit(2);
}

const KEY = "interop-key-" + process.pid;
const DOCS = "\n# Dorivane\nRules of the instance.\n";
const requests = [];

// The fake instance: records each request and answers the few paths used here.
const instance = http.createServer((req, res) => {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    requests.push({ method: req.method, url: req.url, auth: req.headers.authorization ?? null, body });
    if (req.headers.authorization !== `Bearer ${KEY}` && !req.url.startsWith("/v1/public/")) {
      res.writeHead(401, { "Content-Type": "application/json" });
      return res.end('{"error":"unauthorized"}');
    }
    if (req.method === "GET" && req.url.startsWith("/v1/article/")) {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end(JSON.stringify({ id: Number(req.url.split("/")[3].split("?")[0]), title: "Tom & Jerry <3" }) + "\n");
    }
    if (req.method === "GET" && req.url === "/llms-full.txt") {
      res.writeHead(200, { "Content-Type": "text/plain" });
      return res.end(DOCS);
    }
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end('{"error":"not_found"}');
  });
});
await new Promise((r) => instance.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${instance.address().port}`;

// Rewrites the protocol version the client asks for in initialize, so that an
// older version can be negotiated with the same SDK client.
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

async function session(version) {
  const transport = withVersion(
    new StdioClientTransport({
      command: binary,
      args: [],
      env: { DORIVANE_URL: url + "/", DORIVANE_API_KEY: KEY, PATH: process.env.PATH ?? "" },
      stderr: "pipe",
    }),
    version,
  );
  const client = new Client({ name: "interop", version: "1.0.0" });
  await client.connect(transport);
  const step = (name) => `[${version}] ${name}`;

  assert.equal(client.getServerVersion()?.name, "dorivane", step("serverInfo.name"));
  assert.equal(client.getServerVersion()?.version, "v3.10.4-beta", step("serverInfo.version"));
  assert.match(client.getInstructions() ?? "", /dorivane:\/\/docs\/llms-full\.txt/, step("instructions"));
  assert.ok(client.getServerCapabilities()?.tools, step("tools capability"));

  const tools = await client.listTools();
  assert.equal(tools.tools.length, 30, step("30 tools without -allow-destructive"));
  assert.equal(tools.tools[0].name, "cancel_article_schedule", step("first tool"));
  assert.equal(tools.tools.at(-1).name, "upload_media", step("last tool"));
  assert.ok(!tools.tools.some((t) => t.name.startsWith("delete_")), step("no deleting tool"));
  const getArticle = tools.tools.find((t) => t.name === "get_article");
  assert.deepEqual(getArticle.annotations, { idempotentHint: false, readOnlyHint: true }, step("annotations"));
  assert.deepEqual(getArticle.inputSchema.required, ["id"], step("inputSchema.required"));

  const before = requests.length;
  const ok = await client.callTool({ name: "get_article", arguments: { id: 7, format: "markdown" } });
  assert.equal(ok.isError, undefined, step("get_article is not an error"));
  assert.deepEqual(ok.content, [{ type: "text", text: '{"id":7,"title":"Tom & Jerry <3"}' }], step("get_article text"));
  const sent = requests.slice(before);
  assert.equal(sent.length, 1, step("exactly one request per call"));
  assert.equal(sent[0].url, "/v1/article/7?format=markdown", step("request path"));
  assert.equal(sent[0].auth, `Bearer ${KEY}`, step("bearer key"));

  const bad = await client.callTool({ name: "get_article", arguments: { id: "7" } });
  assert.equal(bad.isError, true, step("argument check is an error result"));
  assert.equal(
    bad.content[0].text,
    'validating "arguments": validating root: validating /properties/id: type: 7 has type "string", want "integer"',
    step("argument check text"),
  );

  const refused = await client.callTool({ name: "list_sites", arguments: {} });
  assert.equal(refused.isError, true, step("instance refusal flagged"));
  assert.equal(refused.content[0].text, 'HTTP 404: {"error":"not_found"}', step("refusal text"));

  await assert.rejects(client.callTool({ name: "delete_article", arguments: { id: 1 } }), /unknown tool/, step("unknown tool"));

  const resources = await client.listResources();
  assert.deepEqual(
    resources.resources.map((r) => [r.uri, r.name, r.mimeType]),
    [["dorivane://docs/llms-full.txt", "llms-full.txt", "text/plain"]],
    step("resources/list"),
  );
  const templates = await client.listResourceTemplates();
  assert.deepEqual(templates.resourceTemplates, [], step("no resource templates"));
  const docs = await client.readResource({ uri: "dorivane://docs/llms-full.txt" });
  assert.deepEqual(docs.contents, [{ uri: "dorivane://docs/llms-full.txt", mimeType: "text/plain", text: DOCS }], step("resources/read"));
  await assert.rejects(client.readResource({ uri: "dorivane://docs/llms-full.txt/" }), /Resource not found/, step("unknown resource"));

  const prompts = await client.listPrompts();
  assert.deepEqual(prompts.prompts.map((p) => p.name), ["migrate_to_localization", "write_and_publish_article"], step("prompts/list"));
  const write = await client.getPrompt({ name: "write_and_publish_article", arguments: { topic: "solar roofs" } });
  assert.equal(
    write.messages[0].content.text,
    "Write an article about solar roofs for this Dorivane instance. Create it as a draft with create_article, " +
      "run check_seo and fix what is worth fixing with update_article_body, then show me the result and ask before calling publish_article.",
    step("write prompt text"),
  );
  const migrate = await client.getPrompt({ name: "migrate_to_localization", arguments: { site: "blog", target_lang: "fr" } });
  const lines = migrate.messages[0].content.text.split("\n");
  assert.equal(lines.length, 12, step("migration prompt has twelve lines"));
  assert.equal(lines[0], "Add translations to the stories of the Dorivane site blog for the language fr. Follow these steps in order.", step("migration first line"));
  await assert.rejects(client.getPrompt({ name: "migrate_to_localization", arguments: {} }), /the site argument is required/, step("site required"));

  await client.ping();
  await client.close();
  console.log(`ok ${version}`);
}

let failed = false;
for (const version of ["2024-11-05", LATEST_PROTOCOL_VERSION]) {
  try {
    await session(version);
  } catch (e) {
    failed = true;
    console.error(`FAIL ${e.message}`);
  }
}
instance.close();
process.exit(failed ? 1 : 0);
