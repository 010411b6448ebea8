// The benchmark's peer: a Streamable HTTP MCP server built on the official
// TypeScript SDK (v2, which speaks the dated protocol 2026-07-28), stateless:
// the SDK's createMcpHandler with a fresh server per request, mounted on
// node:http with the SDK's Node adapter. Its one tool, get_article, does what dorivane-mcp's does for
// the benchmark: one GET to the instance with the bearer key, and the answer
// body as the text of the result.
//
//   DORIVANE_URL=http://127.0.0.1:PORT DORIVANE_API_KEY=KEY node sdk_server.mjs [PORT]
//
// Once listening it writes "serving MCP on http://127.0.0.1:PORT/mcp" on
// standard error, as dorivane-mcp does.
import http from "node:http";
import { toNodeHandler } from "@modelcontextprotocol/node";
import { createMcpHandler, McpServer } from "@modelcontextprotocol/server";
import { z } from "zod";

const base = (process.env.DORIVANE_URL ?? "").replace(/\/+$/, "");
const key = process.env.DORIVANE_API_KEY ?? "";
if (!base || !key) {
  console.error("sdk_server: DORIVANE_URL and DORIVANE_API_KEY are required");
  process.exit(1);
}
const agent = new http.Agent({ keepAlive: true, maxSockets: 1024 });

function getText(path) {
  return new Promise((resolve, reject) => {
    http
      .get(base + path, { agent, headers: { Authorization: `Bearer ${key}`, Accept: "application/json" } }, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (c) => (body += c));
        res.on("end", () => resolve({ status: res.statusCode, body }));
        res.on("error", reject);
      })
      .on("error", reject);
  });
}

function newServer() {
  const server = new McpServer({ name: "sdk-peer", version: "1.0.0" });
  server.registerTool(
    "get_article",
    { description: "Gets one article by its id.", inputSchema: z.object({ id: z.number().int() }) },
    async ({ id }) => {
      const r = await getText(`/v1/article/${id}`);
      const failed = r.status < 200 || r.status > 299;
      return { content: [{ type: "text", text: failed ? `HTTP ${r.status}: ${r.body}` : r.body }], isError: failed || undefined };
    },
  );
  return server;
}

const handle = toNodeHandler(createMcpHandler(() => newServer(), { responseMode: "json" }));
const httpServer = http.createServer((req, res) => {
  if (req.url === "/healthz") {
    res.writeHead(200, { "Content-Type": "text/plain" }).end("ok");
    return;
  }
  if (req.url !== "/mcp") {
    res.writeHead(404).end();
    return;
  }
  handle(req, res);
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(Number(process.argv[2] ?? 0), "127.0.0.1", () => {
  console.error(`serving MCP on http://127.0.0.1:${httpServer.address().port}/mcp`);
});
process.on("SIGTERM", () => httpServer.close(() => process.exit(0)));
