// The OAuth mode end to end: a real authorization server on loopback
// (oidc-provider, with resource indicators, dynamic client registration,
// PKCE, client credentials and JWT access tokens), dorivane-mcp as its
// resource server against the sandbox instance, and the official SDK
// clients completing the whole flow: discovery from the 401, registration,
// the authorization code with PKCE (the login and consent pages driven
// without a browser), the token, the calls; for a classic session (v1 SDK)
// and a 2026-07-28 client (v2 client package). Then a step-up: a client
// granted only dorivane:read calls create_article, gets 403
// insufficient_scope, signs in again for dorivane:write and the call goes
// through. And an opaque token: a client-credentials token introspected.
//
//   node oauth.mjs <dorivane-mcp> <dorivane-sandbox>
import assert from "node:assert/strict";
import { createServer } from "node:http";
import Provider from "oidc-provider";
import { Client as ClientV1 } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport as TransportV1 } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { UnauthorizedError as UnauthorizedV1 } from "@modelcontextprotocol/sdk/client/auth.js";
import {
  Client as ClientV2,
  StreamableHTTPClientTransport as TransportV2,
  UnauthorizedError as UnauthorizedV2,
} from "@modelcontextprotocol/client";
import { run, startSandbox, startServer, stop } from "./lib.mjs";

const [binary, sandboxBinary] = process.argv.slice(2);
if (!binary || !sandboxBinary) {
  console.error("usage: node oauth.mjs <dorivane-mcp> <dorivane-sandbox>");
  process.exit(2);
}
const DATED = "2026-07-28";
const SCOPES = ["dorivane:read", "dorivane:write", "dorivane:delete"];
const procs = [];
let authServer;

// A free loopback port: the resource URI must be known before the server starts.
async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, "127.0.0.1", r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// The authorization server. Scopes granted at consent are what the
// authorization request asked for, cut to `allowed` (a user who grants less).
async function startAuthorizationServer(resource) {
  const port = await freePort();
  const issuer = `http://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: "dorivane-mcp",
        client_secret: "introspection-secret-9f3",
        grant_types: [],
        redirect_uris: [],
        response_types: [],
        token_endpoint_auth_method: "client_secret_post",
      },
      {
        client_id: "robot",
        client_secret: "robot-secret-7a1",
        grant_types: ["client_credentials"],
        redirect_uris: [],
        response_types: [],
        scope: "dorivane:read",
      },
    ],
    scopes: ["openid", "offline_access", ...SCOPES],
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: true },
      registration: { enabled: true },
      clientCredentials: { enabled: true },
      introspection: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resource,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, indicator, client) => {
          if (indicator !== resource) throw new Error(`unknown resource ${indicator}`);
          // The robot's tokens are opaque, everyone else's JWTs.
          const opaque = client?.clientId === "robot";
          return {
            scope: SCOPES.join(" "),
            audience: resource,
            accessTokenTTL: 600,
            accessTokenFormat: opaque ? "opaque" : "jwt",
            ...(opaque ? {} : { jwt: { sign: { alg: "RS256" } } }),
          };
        },
      },
    },
  });
  provider.on("server_error", (ctx, err) => console.error("authorization server:", err));
  const server = createServer(provider.callback());
  await new Promise((r) => server.listen(port, "127.0.0.1", r));
  return { issuer, server };
}

// A cookie jar and the headless walk from the authorization URL to the code:
// the login page (any login: the dev interactions) and the consent page.
async function authorize(url, login) {
  const jar = new Map();
  const keep = (res) => {
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(";");
      const eq = pair.indexOf("=");
      jar.set(pair.slice(0, eq), pair.slice(eq + 1));
    }
  };
  const cookie = () => [...jar].map(([k, v]) => `${k}=${v}`).join("; ");
  let next = url.toString();
  for (let hops = 0; hops < 20; hops++) {
    const u = new URL(next);
    if (u.pathname === "/callback") {
      assert.equal(u.searchParams.get("error"), null, `authorization failed: ${next}`);
      return u.searchParams;
    }
    let res = await fetch(next, { redirect: "manual", headers: { cookie: cookie() } });
    keep(res);
    if (res.status === 200 && u.pathname.startsWith("/interaction/")) {
      const page = await res.text();
      const prompt = /name="prompt" value="(\w+)"/.exec(page)?.[1];
      assert.ok(prompt === "login" || prompt === "consent", `an interaction page: ${page.slice(0, 300)}`);
      const form = new URLSearchParams(prompt === "login" ? { prompt, login, password: "x" } : { prompt });
      res = await fetch(next, {
        method: "POST",
        redirect: "manual",
        headers: { cookie: cookie(), "content-type": "application/x-www-form-urlencoded" },
        body: form.toString(),
      });
      keep(res);
    }
    assert.ok(res.status >= 300 && res.status < 400, `a redirect from ${next}: ${res.status}`);
    next = new URL(res.headers.get("location"), next).toString();
  }
  throw new Error("the authorization did not end at the callback");
}

// The SDK's OAuth client provider, in memory; the redirect is walked at once.
class Provider_ {
  constructor(login, scope) {
    this.login = login;
    this.scope = scope;
    this.authorizations = 0;
  }
  get redirectUrl() {
    return "http://127.0.0.1:9/callback";
  }
  get clientMetadata() {
    return {
      client_name: "oauth-check",
      redirect_uris: [this.redirectUrl],
      grant_types: ["authorization_code", "refresh_token"],
      response_types: ["code"],
      token_endpoint_auth_method: "none",
      application_type: "native",
      ...(this.scope ? { scope: this.scope } : {}),
    };
  }
  clientInformation() {
    return this.client;
  }
  saveClientInformation(info) {
    this.client = info;
  }
  tokens() {
    return this.saved;
  }
  saveTokens(tokens) {
    this.saved = tokens;
  }
  async redirectToAuthorization(url) {
    this.authorizations++;
    this.requestedScope = url.searchParams.get("scope");
    if (this.scope && this.authorizations === 1) url.searchParams.set("scope", this.scope);
    this.callback = await authorize(url, this.login);
  }
  saveCodeVerifier(v) {
    this.verifier = v;
  }
  codeVerifier() {
    return this.verifier;
  }
  saveDiscoveryState(state) {
    this.discovery = state;
  }
  discoveryState() {
    return this.discovery;
  }
}

const text = (r) => r.content[0].text;

// Connects through the whole flow: the first connect meets the 401 and signs
// in, finishAuth trades the code, the second connect goes through.
async function signIn(version, url, provider) {
  const dated = version === DATED;
  const make = () =>
    dated ? new TransportV2(new URL(url), { authProvider: provider }) : new TransportV1(new URL(url), { authProvider: provider });
  const client = dated
    ? new ClientV2({ name: "oauth-check", version: "1.0.0" }, { versionNegotiation: { mode: { pin: DATED } } })
    : new ClientV1({ name: "oauth-check", version: "1.0.0" });
  let transport = make();
  await assert.rejects(client.connect(transport), (e) => e instanceof (dated ? UnauthorizedV2 : UnauthorizedV1));
  assert.equal(provider.authorizations, 1, "signed in once");
  // The v2 client checks the callback's iss (RFC 9207) too.
  await transport.finishAuth(dated ? provider.callback : provider.callback.get("code"));
  transport = make();
  await client.connect(transport);
  return { client, transport };
}

async function main() {
  const sandbox = await startSandbox(sandboxBinary);
  procs.push(sandbox.proc);
  const port = await freePort();
  const resource = `http://127.0.0.1:${port}/mcp`;
  const as = await startAuthorizationServer(resource);
  authServer = as.server;
  const server = await startServer(
    binary,
    {
      DORIVANE_URL: sandbox.url,
      DORIVANE_API_KEY: sandbox.key,
      DORIVANE_OAUTH_ISSUER: as.issuer,
      DORIVANE_OAUTH_RESOURCE: resource,
      DORIVANE_OAUTH_INTROSPECTION_URL: `${as.issuer}/token/introspection`,
      DORIVANE_OAUTH_CLIENT_ID: "dorivane-mcp",
      DORIVANE_OAUTH_CLIENT_SECRET: "introspection-secret-9f3",
    },
    `127.0.0.1:${port}`,
  );
  procs.push(server.proc);

  // A classic session and a dated client, each through the whole flow.
  for (const version of ["2025-11-25", DATED]) {
    const provider = new Provider_(`user-${version}`);
    const { client, transport } = await signIn(version, server.url, provider);
    for (const scope of SCOPES)
      assert.ok(provider.requestedScope.split(" ").includes(scope), `[${version}] ${scope} asked for: ${provider.requestedScope}`);
    const tools = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(tools.includes("create_article") && tools.includes("get_article"), `[${version}] tools: ${tools}`);
    const made = JSON.parse(text(await client.callTool({ name: "create_article", arguments: { title: `OAuth ${version}`, body: "<p>Signed in.</p>" } })));
    const read = JSON.parse(text(await client.callTool({ name: "get_article", arguments: { id: made.id } })));
    assert.equal(read.title, `OAuth ${version}`, `[${version}] the write read back`);
    if (version !== DATED) assert.ok(transport.sessionId, "a classic session");
    await transport.close?.();
  }

  // Step-up: granted dorivane:read only, the write is refused 403 with
  // insufficient_scope; the client signs in again for what it needs.
  {
    const provider = new Provider_("reader", "dorivane:read");
    const { client, transport } = await signIn("2025-11-25", server.url, provider);
    const session = transport.sessionId;
    const tools = (await client.listTools()).tools.map((t) => t.name);
    assert.ok(!tools.includes("create_article") && tools.includes("get_article"), `read-only tools: ${tools}`);
    const write = { name: "create_article", arguments: { title: "stepped up", body: "<p>More scope.</p>" } };
    // The 403 sends the client to sign in again; once it has, the call goes
    // through, in the same session (the same user and client).
    await assert.rejects(client.callTool(write), (e) => e instanceof UnauthorizedV1);
    assert.equal(provider.authorizations, 2, "signed in again after the 403");
    await transport.finishAuth(provider.callback.get("code"));
    const r = await client.callTool(write);
    assert.equal(transport.sessionId, session, "the session kept with the new token");
    assert.ok(provider.requestedScope.split(" ").includes("dorivane:write"), `the scope the 403 named: ${provider.requestedScope}`);
    assert.match(text(r), /"title":"stepped up"/);
  }

  // An opaque client-credentials token, introspected.
  {
    const res = await fetch(`${as.issuer}/token`, {
      method: "POST",
      headers: { "content-type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({
        grant_type: "client_credentials",
        client_id: "robot",
        client_secret: "robot-secret-7a1",
        scope: "dorivane:read",
        resource,
      }).toString(),
    });
    const { access_token: token } = await res.json();
    assert.ok(token && token.split(".").length !== 3, `an opaque token: ${token}`);
    const call = (name) =>
      fetch(server.url, {
        method: "POST",
        headers: {
          authorization: `Bearer ${token}`,
          "content-type": "application/json",
          accept: "application/json, text/event-stream",
          "mcp-protocol-version": DATED,
        },
        body: JSON.stringify({
          jsonrpc: "2.0",
          id: 1,
          method: "tools/call",
          params: {
            name,
            arguments: name === "get_article" ? { id: 1 } : { title: "robot", body: "<p>x</p>" },
            _meta: { "io.modelcontextprotocol/protocolVersion": DATED, "io.modelcontextprotocol/clientCapabilities": {} },
          },
        }),
      });
    assert.equal((await call("get_article")).status, 200, "the robot reads");
    const refused = await call("create_article");
    assert.equal(refused.status, 403, "the robot may not write");
    assert.match(refused.headers.get("www-authenticate"), /error="insufficient_scope", scope="dorivane:write"/);
  }
  // The access log names subjects, never a token.
  assert.match(server.proc.err, / sub=user-2025-11-25$/m);
  assert.doesNotMatch(server.proc.err, /eyJ/);
  console.log("ok oauth: sign-in of a classic session and a dated client, step-up, an introspected token");
}

run(main, async () => {
  for (const p of procs.reverse()) await stop(p);
  await new Promise((r) => (authServer ? authServer.close(r) : r()));
});
