// The entry point: reads the switches and the environment once, builds the
// API client and the MCP server, and serves one session on standard input
// and output until the client leaves (status 0) or the session ends with an
// error, a stop signal included (fatal log, status 1). Standard output carries
// only MCP messages and the -version answer.
//
// With -http ADDR it serves MCP over HTTP instead, until a stop signal
// (status 0), and never reads standard input.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client.h"
#include "http/serve.h"
#include "main/curl_check.h"
#include "main/fatal.h"
#include "main/flags.h"
#include "main/secrets.h"
#include "main/signals.h"
#include "main/version.h"
#include "mcp/session.h"
#include "ops/audit.h"
#include "ops/metrics_server.h"
#include "server/server.h"
#include "server/upload.h"
#include "support/broken_pipe.h"
#include "support/event_loop.h"
#include "support/memory_budget.h"

namespace {

// The environment is read once, before any other thread starts, and nothing
// in the program sets it.
std::string environment(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return v == nullptr ? std::string() : std::string(v);
}

// Unset and set-but-empty differ for the operator controls.
std::optional<std::string_view> optionalEnvironment(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// The audit log DORIVANE_AUDIT_LOG names (null when it is unset or empty),
// and what SIGHUP does with it: open its file again.
std::unique_ptr<dorivane::ops::AuditLog> auditLog(dorivane::ops::AuditMode mode) {
  using namespace dorivane;
  const std::string target = environment("DORIVANE_AUDIT_LOG");
  if (target.empty()) return nullptr;
  auto log = ops::AuditLog::open(target, mode, mode == ops::AuditMode::Stdio ? ops::localPrincipal() : "");
  if (!log) cli::fatal(log.error().message);
  return std::move(*log);
}

std::function<void()> reopening(dorivane::ops::AuditLog* log) {
  if (log == nullptr) return {};
  // A failure leaves the lines going to the file open until then, and the
  // log tells it where it may (the HTTP mode's standard error).
  return [log] { (void)log->reopen(); };  // NOLINT(bugprone-unused-return-value)
}

// DORIVANE_METRICS_ADDR: the metrics and their listener, before the client
// (its loops count into them). In the HTTP mode a start line names the port
// bound; over standard input, standard error carries nothing of it.
std::unique_ptr<dorivane::metrics::Setup> startMetrics(const std::optional<dorivane::http::Endpoint>& at,
                                                       const dorivane::MemoryBudget& budget,
                                                       std::optional<dorivane::http::LogFormat> announce) {
  using namespace dorivane;
  if (!at) return nullptr;
  auto setup = metrics::Setup::start(*at, std::string(kVersion), budget);
  if (!setup) cli::fatal(setup.error().message);
  if (announce)
    cli::writeAll(STDERR_FILENO, http::logLine(*announce, "serving metrics on http://" + at->host + ":" +
                                                              std::to_string((*setup)->port()) + "/metrics\n"));
  return std::move(*setup);
}

// The HTTP mode. Without DORIVANE_API_KEY every client brings its own key as
// its bearer token; with it, clients present DORIVANE_HTTP_TOKEN, which only
// a loopback address may go without, or, with DORIVANE_OAUTH_ISSUER, an
// access token of that authorization server.
int serveHttp(const dorivane::cli::Switches& switches, const std::string& url, const std::string& key,
              const dorivane::server::Controls& controls, std::uint64_t maxUploadBytes,
              const std::optional<dorivane::http::Endpoint>& metricsAt) {
  using namespace dorivane;
  if (url.empty()) cli::fatal("DORIVANE_URL must be set");
  auto endpoint = http::resolve(switches.http);
  if (!endpoint) cli::fatal(endpoint.error().message);
  http::Options options;
  options.endpoint = std::move(*endpoint);
  options.version = std::string(kVersion);
  if (const auto origins = optionalEnvironment("DORIVANE_HTTP_ORIGINS")) options.origins = http::Origins(*origins);
  auto maxConnections = http::connectionLimit(optionalEnvironment("DORIVANE_HTTP_MAX_CONNECTIONS"));
  if (!maxConnections) cli::fatal(maxConnections.error().message);
  options.limits.maxConnections = *maxConnections;
  auto format = http::logFormat(optionalEnvironment("DORIVANE_LOG_FORMAT"));
  if (!format) cli::fatal(format.error().message);
  options.logFormat = *format;
  if (const auto proxies = optionalEnvironment("DORIVANE_TRUSTED_PROXIES")) {
    auto trusted = http::TrustedProxies::parse(*proxies);
    if (!trusted) cli::fatal(trusted.error().message);
    options.proxies = std::move(*trusted);
  }
  const auto rate = http::rateLimitSetting("DORIVANE_RATE_LIMIT", optionalEnvironment("DORIVANE_RATE_LIMIT"),
                                           http::kDefaultRateLimit);
  if (!rate) cli::fatal(rate.error().message);
  const auto writeRate = http::rateLimitSetting(
      "DORIVANE_RATE_LIMIT_WRITES", optionalEnvironment("DORIVANE_RATE_LIMIT_WRITES"), http::kDefaultWriteRateLimit);
  if (!writeRate) cli::fatal(writeRate.error().message);
  options.rateLimits.perMinute = *rate;
  options.rateLimits.writesPerMinute = *writeRate;
  http::OAuthEnvironment oauthEnv;
  oauthEnv.issuer = optionalEnvironment("DORIVANE_OAUTH_ISSUER");
  oauthEnv.resource = optionalEnvironment("DORIVANE_OAUTH_RESOURCE");
  oauthEnv.scopes = optionalEnvironment("DORIVANE_OAUTH_SCOPES");
  oauthEnv.introspection = optionalEnvironment("DORIVANE_OAUTH_INTROSPECTION_URL");
  oauthEnv.clientId = optionalEnvironment("DORIVANE_OAUTH_CLIENT_ID");
  const auto clientSecret = cli::secret("DORIVANE_OAUTH_CLIENT_SECRET", "dorivane-oauth-client-secret");
  if (!clientSecret) cli::fatal(clientSecret.error().message);
  if (!clientSecret->empty())
    oauthEnv.clientSecret = *clientSecret;
  else
    oauthEnv.clientSecret = optionalEnvironment("DORIVANE_OAUTH_CLIENT_SECRET");
  oauthEnv.apiKey = !key.empty();
  const auto tokenRead = cli::secret("DORIVANE_HTTP_TOKEN", "dorivane-http-token");
  if (!tokenRead) cli::fatal(tokenRead.error().message);
  const std::string& httpToken = *tokenRead;
  oauthEnv.httpToken = !httpToken.empty();
  auto oauth = http::oauthSettings(oauthEnv);
  if (!oauth) cli::fatal(oauth.error().message);
  if (std::optional<http::OAuth>& settings = *oauth; settings.has_value()) {
    options.auth = http::Auth::OAuth;
    options.oauth = std::move(settings.value());
  } else if (key.empty()) {
    options.auth = http::Auth::PassThrough;
  } else if (!httpToken.empty()) {
    options.auth = http::Auth::Token;
    options.token = httpToken;
  } else if (options.endpoint.loopback) {
    options.auth = http::Auth::Open;
  } else {
    cli::fatal("DORIVANE_HTTP_TOKEN must be set to serve on " + switches.http +
               ": with DORIVANE_API_KEY set, every client would act with that key, and without a token only a "
               "loopback address may be served");
  }

  // libcurl now, not at the first call: a server that cannot reach the
  // instance must not start serving.
  if (auto curl = client::loadLibrary(); !curl) cli::fatal(curl.error().message);
  // Every connection is a descriptor, and so is every connection to the
  // instance: the default soft limit (often 1,024) is far below the
  // connection limit.
  if (options.auth == http::Auth::PassThrough && !options.endpoint.loopback)
    cli::writeAll(STDERR_FILENO,
                  http::logLine(options.logFormat, "warning: pass-through mode on " + switches.http +
                                                       ": each client's API key travels in clear unless a TLS "
                                                       "proxy is in front\n"));
  http::raiseOpenFileLimit();
  // A service manager's SIGHUP (a reload) does not end the server; it opens
  // the audit log's file again. The access lines and the audit's lost-line
  // reports share standard error under one lock.
  const auto audit = auditLog(ops::AuditMode::Http);
  if (audit) {
    options.log = ops::AuditLog::standardError;
    audit->formatReports([format = options.logFormat](std::string_view text) { return http::logLine(format, text); });
  }
  cli::StopSignals signals(true, reopening(audit.get()));
  // One budget for answer text: the client holds back large bodies while the
  // answers the connections have not yet written fill it. Declared before the
  // loops, it outlives the client's parts that they free last.
  MemoryBudget budget;
  options.budget = &budget;
  const auto instruments = startMetrics(metricsAt, budget, options.logFormat);
  // The loops serve connections and drive their exchanges with the instance
  // alike: a call is read, sent, answered and written on its connection's
  // loop, with no hand-over to another thread.
  std::vector<std::unique_ptr<EventLoop>> loops;
  std::vector<EventLoop*> loopList;
  for (std::size_t i = 0; i < http::kLoops; ++i) {
    loops.push_back(std::make_unique<EventLoop>());
    loopList.push_back(loops.back().get());
  }
  client::Options clientOptions;
  clientOptions.loop = loopList.front();
  clientOptions.siblings.assign(loopList.begin() + 1, loopList.end());
  clientOptions.budget = &budget;
  auto client = client::NewClient(url, key, clientOptions);
  if (options.auth == http::Auth::OAuth) {
    // The issuer's metadata, keys and introspection: absolute URLs, on the
    // same loops, never with the CMS key.
    client::Options issuerOptions = clientOptions;
    issuerOptions.timeout = std::chrono::milliseconds(10000);
    options.fetch = [issuer = client::NewClient("", "", issuerOptions)](
                        const std::string& target, std::string form,
                        std::function<void(Result<std::pair<int, std::string>>)> done) {
      const bool post = !form.empty();
      issuer->DoAnonymous({}, post ? "POST" : "GET", target, nullptr, std::move(form),
                          post ? "application/x-www-form-urlencoded" : "",
                          [done = std::move(done)](Result<client::Response> r) {
                            if (!r) return done(std::unexpected(std::move(r.error())));
                            done(std::pair<int, std::string>(r->Status, std::move(r->Body)));
                          });
    };
  }
  auto srv = server::New(client, std::string(kVersion), controls, maxUploadBytes);
  if (audit) srv->observe(audit.get());
  if (instruments) instruments->observe(*srv);
  auto run = http::serve(*srv, std::move(options), signals.token(), loopList);
  if (!run) cli::fatal(run.error().message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace dorivane;

  // A closed standard output (or error, or socket) must show up as a failed
  // write, not end the process.
  ignoreBrokenPipes();

  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const cli::Parsed parsed = cli::parseSwitches(args);
  switch (parsed.kind) {
    case cli::Parsed::Help:
      cli::writeAll(STDERR_FILENO, cli::usage(program));
      return 0;
    case cli::Parsed::Error:
      cli::writeAll(STDERR_FILENO, parsed.message + "\n" + cli::usage(program));
      return 2;
    case cli::Parsed::Ok:
      break;
  }
  if (parsed.switches.version) {
    cli::writeAll(STDOUT_FILENO, std::string(kVersion) + "\n");
    return 0;
  }

  // Neither value is trimmed or checked: white space counts as content.
  const std::string url = environment("DORIVANE_URL");
  const auto keyRead = cli::secret("DORIVANE_API_KEY", "dorivane-api-key");
  if (!keyRead) cli::fatal(keyRead.error().message);
  const std::string& key = *keyRead;
  if (!parsed.switches.httpSet && (url.empty() || key.empty()))
    cli::fatal("DORIVANE_URL and DORIVANE_API_KEY must be set");
  const auto controls =
      server::readControls(parsed.switches.allowDestructive, optionalEnvironment("DORIVANE_READ_ONLY"),
                           optionalEnvironment("DORIVANE_TOOLS"));
  if (!controls) cli::fatal(controls.error().message);
  const auto maxUploadBytes = server::uploadLimit(optionalEnvironment("DORIVANE_MAX_UPLOAD_BYTES"));
  if (!maxUploadBytes) cli::fatal(maxUploadBytes.error().message);
  const auto metricsAt = metrics::listenAddress(optionalEnvironment("DORIVANE_METRICS_ADDR"));
  if (!metricsAt) cli::fatal(metricsAt.error().message);
  if (parsed.switches.httpSet) return serveHttp(parsed.switches, url, key, *controls, *maxUploadBytes, *metricsAt);

  // libcurl is checked beside the start, in a child made before any thread.
  cli::CurlCheck curlCheck;
  // Before any other thread starts: they must inherit the blocked signals.
  // With an audit log SIGHUP opens its file again; without one it keeps its
  // default action.
  const auto audit = auditLog(ops::AuditMode::Stdio);
  cli::StopSignals signals(audit != nullptr, reopening(audit.get()));
  curlCheck.watch();

  // One loop for the session and the client: this thread reads each request,
  // sends its exchange and writes its answer. Declared first, it outlives both.
  EventLoop loop;
  // The memory for answer text, shared: the client holds back large bodies
  // while the answers the session has not yet written fill it.
  MemoryBudget budget;
  const auto instruments = startMetrics(*metricsAt, budget, std::nullopt);
  client::Options options;
  options.loop = &loop;
  options.budget = &budget;
  options.workerLoops = client::kWorkerLoops;
  auto client = client::NewClient(url, key, options);
  auto srv = server::New(client, std::string(kVersion), *controls, *maxUploadBytes);
  if (audit) srv->observe(audit.get());
  if (instruments) instruments->observe(*srv);
  auto run = mcp::serve(*srv, STDIN_FILENO, STDOUT_FILENO, signals.token(), &loop, &budget);
  if (!run) cli::fatal(run.error().message);
  return 0;
}
