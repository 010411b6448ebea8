// The metrics: the exposition (histogram buckets cumulative, _sum and
// _count, label escaping, every family with HELP and TYPE), the observer's
// mapping of traces to series with bounded labels, the per-thread shards
// summed at scrape, the gauges' readers, and the listener's answers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "http_harness.h"
#include "mcp/dispatch.h"
#include "ops/metrics.h"
#include "ops/metrics_server.h"
#include "support/exposition.h"

namespace {

using dorivane::mcp::CallTrace;
using namespace dorivane::metrics;
using namespace std::chrono_literals;
using Outcome = CallTrace::Outcome;

// Drives the metrics registry, its trace observer and its HTTP listener, and judges them mostly by
// the text they expose. The usual path is makeRegistry, some counting calls, expose(), then
// samples() to turn the text into a map from full series name to value, both strings. A series
// name therefore has to match to the letter, label order included. Tools are set before the first
// count, and the process-wide active registry is cleared again by the test that sets it.
std::vector<std::string> methodTable() {
  std::vector<std::string> out;
  for (auto m : dorivane::mcp::methodNames()) out.emplace_back(m);
  return out;
}

// The default names stand in the same order as kTools, so index 0 is get_article both here and in
// the observer's list. The registry is on the heap so that a test can destroy it early.
std::unique_ptr<Registry> makeRegistry(std::vector<std::string> tools = {"get_article", "list_articles"}) {
  auto r = std::make_unique<Registry>(methodTable(), "v1.2.3");
  r->setTools(std::move(tools));
  return r;
}

using testing_support::samples;

// The series names of the operation histogram's _count, with their counts.
std::map<std::string, std::string> operationCounts(const std::string& text) {
  // Matching on the _count name leaves out the _bucket and _sum samples, so each label combination
  // appears once and the map's size is the number of series.
  std::map<std::string, std::string> out;
  for (auto& [k, v] : samples(text))
    if (k.starts_with("mcp_server_operation_duration_seconds_count")) out[k] = v;
  return out;
}

// The registered tools of makeRegistry (their addresses name them), and one
// the observer does not know.
const dorivane::mcp::Tool kTools[2]{};
const dorivane::mcp::Tool kStranger{};
// Position ties a tool to its name: the first entry is reported as get_article, the second as
// list_articles. Keep this order in step with makeRegistry's default.
const std::vector<const dorivane::mcp::Tool*> kToolList{&kTools[0], &kTools[1]};

TEST(MetricsExposition, HistogramBucketsAreCumulativeWithSumAndCount) {
  auto r = makeRegistry();
  // On a bound counts in that bucket (le); a nanosecond beyond, in the next;
  // beyond the last bound only in +Inf.
  for (auto d : {std::chrono::nanoseconds(100us), std::chrono::nanoseconds(100us) + 1ns, std::chrono::nanoseconds(1ms),
                 std::chrono::nanoseconds(2s), std::chrono::nanoseconds(61s)})
    r->exchange(200, d);
  const auto s = samples(r->expose());
  const std::string b = "dorivane_cms_request_duration_seconds_bucket{le=\"";
  // Traced through the bounds: 100us lands on 0.0001 (1), 100.001us goes to 0.00025 (2), 1ms lands
  // on 0.001 (3), 2s falls under 2.5 (4), and 61s is past 60, so only +Inf reaches 5.
  EXPECT_EQ(s.at(b + "0.0001\"}"), "1");
  EXPECT_EQ(s.at(b + "0.00025\"}"), "2");
  EXPECT_EQ(s.at(b + "0.0005\"}"), "2");
  EXPECT_EQ(s.at(b + "0.001\"}"), "3");
  EXPECT_EQ(s.at(b + "1\"}"), "3");
  EXPECT_EQ(s.at(b + "2.5\"}"), "4");
  EXPECT_EQ(s.at(b + "60\"}"), "4");
  EXPECT_EQ(s.at(b + "+Inf\"}"), "5");
  EXPECT_EQ(s.at("dorivane_cms_request_duration_seconds_count"), "5");
  // 0.0001 + 0.000100001 + 0.001 + 2 + 61. The last digit is the single extra nanosecond, so
  // neither the stored sum nor its printed form may round it away.
  EXPECT_DOUBLE_EQ(std::stod(s.at("dorivane_cms_request_duration_seconds_sum")), 63.001200001);
  // Cumulative all the way: no bucket holds less than the one before.
  std::uint64_t last = 0;
  // Every bound is spelled out, and at() throws for a missing one, so this also pins the list of
  // buckets.
  for (const std::string le : {"0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
                               "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "30", "60", "+Inf"}) {
    const auto v = std::stoull(s.at(b + le + "\"}"));
    EXPECT_GE(v, last) << le;
    last = v;
  }
}

TEST(MetricsExposition, EveryFamilyHasHelpAndTypeBeforeItsSamples) {
  auto r = makeRegistry();
  r->operation(r->methodIndex("ping"), 0, kErrorOk, 1ms);
  // The returned reader has to stay in a variable: its destruction would take the gauge out of the
  // exposition before the scrape.
  auto reader = r->gauge(Gauge::HttpConnections, [] { return 3.0; });
  const std::string text = r->expose();
  std::istringstream in(text);
  std::string line, typed;
  std::set<std::string> helped;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) {
      // "# HELP " is 7 characters long; the family name runs from there to the next space.
      helped.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      // Remembers the family whose samples follow. Its HELP line must have been seen by now, which
      // enforces the order HELP, TYPE, samples.
      typed = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(helped.contains(typed)) << line;
      continue;
    }
    ASSERT_FALSE(line.empty());
    // A prefix test, since a histogram's samples add _bucket, _sum or _count to the family name.
    EXPECT_TRUE(line.starts_with(typed)) << line << " after TYPE of " << typed;
  }
  for (const char* name :
       {"mcp_server_operation_duration_seconds", "dorivane_cms_requests_total", "dorivane_cms_request_duration_seconds",
        "dorivane_http_refused_total", "dorivane_requests_in_flight", "dorivane_http_connections",
        "process_start_time_seconds", "dorivane_build_info"})
    EXPECT_TRUE(helped.contains(name)) << name;
  // A gauge nobody reads is left out, not written as 0.
  EXPECT_FALSE(helped.contains("dorivane_http_sessions"));
  EXPECT_EQ(samples(text).at("dorivane_build_info{version=\"v1.2.3\"}"), "1");
}

TEST(MetricsExposition, LabelValuesAreEscaped) {
  // Backslash, quote and newline each become two characters, so the fifth input grows from three
  // to six, while the UTF-8 bytes of the last pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"line\nfeed", "line\\nfeed"},
      {"\\\"\n", "\\\\\\\"\\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    appendLabelValue(out, in);
    EXPECT_EQ(out, want) << in;
  }
  // The version goes through the same escaping on its way into build_info. The raw text is
  // searched, with the value and line end included, so that no parser can hide a wrong escape.
  Registry r(methodTable(), "v\"1\\\n");
  EXPECT_NE(r.expose().find("dorivane_build_info{version=\"v\\\"1\\\\\\n\"} 1\n"), std::string::npos);
}

TEST(MetricsObserver, TracesBecomeBoundedSeries) {
  // The tool's name and its pointer are separate fields so that a case can make them disagree. The
  // label follows the pointer: get_article with a null or unlisted pointer is still counted as
  // _unknown.
  struct Case {
    const char* what;
    std::string method;
    std::string tool;
    const dorivane::mcp::Tool* registered;  // the trace's tool
    Outcome outcome;
    int code;
    std::string series;  // the _count sample's name
  };
  const std::string c = "mcp_server_operation_duration_seconds_count";
  // Success carries no error_type at all. A refusal carries its code if that is one of the listed
  // ones and _other if not: -32602 appears as itself, -32002 does not. The tool label appears for
  // tools/call alone.
  const Case cases[] = {
      {"a call", "tools/call", "get_article", &kTools[0], Outcome::Ok, 0,
       c + R"({mcp_method_name="tools/call",gen_ai_tool_name="get_article"})"},
      {"a tool result with the error flag", "tools/call", "list_articles", &kTools[1], Outcome::ToolError, 0,
       c + R"({mcp_method_name="tools/call",gen_ai_tool_name="list_articles",error_type="tool_error"})"},
      {"a cancelled call", "tools/call", "get_article", &kTools[0], Outcome::Cancelled, 0,
       c + R"({mcp_method_name="tools/call",gen_ai_tool_name="get_article",error_type="cancelled"})"},
      {"an unknown tool", "tools/call", "no_such_tool", nullptr, Outcome::Refused, -32602,
       c + R"({mcp_method_name="tools/call",gen_ai_tool_name="_unknown",error_type="-32602"})"},
      {"a registered name without the tool (refused before the lookup)", "tools/call", "get_article", nullptr,
       Outcome::Refused, -32602,
       c + R"({mcp_method_name="tools/call",gen_ai_tool_name="_unknown",error_type="-32602"})"},
      {"a tool the observer was not given, whatever its name", "tools/call", "get_article", &kStranger, Outcome::Ok, 0,
       c + R"({mcp_method_name="tools/call",gen_ai_tool_name="_unknown"})"},
      {"a code outside the list", "resources/read", "", nullptr, Outcome::Refused, -32002,
       c + R"({mcp_method_name="resources/read",error_type="_other"})"},
      {"a method not in the table", "made/up", "", nullptr, Outcome::Refused, -32601,
       c + R"({mcp_method_name="_other",error_type="-32601"})"},
      {"a plain error without a code", "initialize", "", nullptr, Outcome::Refused, 0,
       c + R"({mcp_method_name="initialize",error_type="0"})"},
      {"the tool of another method is not a label", "prompts/get", "get_article", &kTools[0], Outcome::Ok, 0,
       c + R"({mcp_method_name="prompts/get"})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new registry for each case, so that the single series found below can only come from this
    // trace.
    auto r = makeRegistry();
    Observer o(*r, kToolList);
    CallTrace t;
    t.method = k.method;
    t.toolName = k.tool;
    t.tool = k.registered;
    t.outcome = k.outcome;
    t.errorCode = k.code;
    t.duration = 3ms;
    o.started(t);
    o.finished(t);
    const auto counts = operationCounts(r->expose());
    // Has to be an ASSERT: the lines after it dereference begin(), which an empty map does not
    // allow.
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts.begin()->first, k.series);
    EXPECT_EQ(counts.begin()->second, "1");
  }
}

TEST(MetricsObserver, ManyDistinctNamesStayInTheirFallbackSeries) {
  auto r = makeRegistry();
  Observer o(*r, kToolList);
  // Each round sends two traces with names and a code not used in another round, -1000 down to
  // -1499. The second reuses t, so it keeps the refused outcome and the code while its method and
  // tool name change.
  for (int i = 0; i < 500; ++i) {
    CallTrace t;
    t.method = "x/" + std::to_string(i);
    t.errorCode = -1000 - i;
    t.outcome = Outcome::Refused;
    o.started(t);
    o.finished(t);
    t.method = "tools/call";
    t.toolName = "tool_" + std::to_string(i);
    o.started(t);
    o.finished(t);
  }
  const auto counts = operationCounts(r->expose());
  const std::string c = "mcp_server_operation_duration_seconds_count";
  // The whole map is compared, so one stray series fails the test: 1000 traces must end up as two
  // series of 500.
  EXPECT_EQ(counts,
            (std::map<std::string, std::string>{
                {c + R"({mcp_method_name="_other",error_type="_other"})", "500"},
                {c + R"({mcp_method_name="tools/call",gen_ai_tool_name="_unknown",error_type="_other"})", "500"}}));
}

TEST(MetricsRegistry, ShardsOfManyThreadsAreSummed) {
  auto r = makeRegistry();
  const std::size_t call = r->methodIndex("tools/call");
  // 6 threads of 2000 rounds give 12000. kEach must stay even, as the rounds alternate between 200
  // and 503 and each class is expected to get exactly half, 6000.
  constexpr int kThreads = 6, kEach = 2000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        r->started();
        // Tool index 0 is get_article. This call also ends the request that started() opened,
        // which is why the in-flight gauge is back at 0 at the end.
        r->operation(call, 0, kErrorOk, 1ms);
        r->exchange(n % 2 == 0 ? 200 : 503, 1ms);
        r->refused(Reason::Rate);
      }
    });
  // Scraped while they count: never more than was counted, never a torn
  // exposition.
  for (int i = 0; i < 20; ++i) EXPECT_NE(r->expose().find("dorivane_build_info"), std::string::npos);
  // Exact totals hold only after the join. By then the counting threads have ended, so what they
  // counted must outlive them.
  for (auto& t : threads) t.join();
  const auto s = samples(r->expose());
  const std::string total = std::to_string(kThreads * kEach), half = std::to_string(kThreads * kEach / 2);
  EXPECT_EQ(
      s.at(
          R"(mcp_server_operation_duration_seconds_count{mcp_method_name="tools/call",gen_ai_tool_name="get_article"})"),
      total);
  EXPECT_EQ(s.at(R"(dorivane_cms_requests_total{status_class="2xx"})"), half);
  EXPECT_EQ(s.at(R"(dorivane_cms_requests_total{status_class="5xx"})"), half);
  EXPECT_EQ(s.at("dorivane_cms_request_duration_seconds_count"), total);
  EXPECT_EQ(s.at(R"(dorivane_http_refused_total{reason="rate"})"), total);
  // A reason that never occurred is still written, as 0; at() would throw if the series were
  // absent.
  EXPECT_EQ(s.at(R"(dorivane_http_refused_total{reason="auth"})"), "0");
  EXPECT_EQ(s.at("dorivane_requests_in_flight"), "0");
}

TEST(MetricsRegistry, StatusClassesInFlightAndLateTools) {
  auto r = makeRegistry();
  // Status 0 stands for an exchange without an HTTP status and has a class of its own, error,
  // apart from 5xx.
  const std::pair<int, const char*> statuses[] = {{200, "2xx"}, {204, "2xx"}, {302, "3xx"}, {404, "4xx"},
                                                  {500, "5xx"}, {599, "5xx"}, {0, "error"}};
  for (auto [status, cls] : statuses) {
    // Compares before and after because the classes repeat in one registry: 204 takes 2xx from 1
    // to 2. It also needs each class to be exposed before its first count.
    auto before = samples(r->expose()).at(std::string("dorivane_cms_requests_total{status_class=\"") + cls + "\"}");
    r->exchange(status, 1ms);
    auto after = samples(r->expose()).at(std::string("dorivane_cms_requests_total{status_class=\"") + cls + "\"}");
    EXPECT_EQ(std::stoi(after), std::stoi(before) + 1) << status;
  }
  // Three started and one finished leave 2 in flight.
  r->started();
  r->started();
  r->started();
  r->operation(r->methodIndex("ping"), 0, kErrorOk, 1ms);
  EXPECT_EQ(samples(r->expose()).at("dorivane_requests_in_flight"), "2");
  // The tools are fixed once counting has begun: the shards are sized by them.
  r->setTools({"other_tool"});
  r->operation(r->methodIndex("tools/call"), r->toolIndex("other_tool"), kErrorOk, 1ms);
  EXPECT_EQ(
      operationCounts(r->expose())
          .count(
              R"(mcp_server_operation_duration_seconds_count{mcp_method_name="tools/call",gen_ai_tool_name="_unknown"})"),
      1u);
}

TEST(MetricsRegistry, GaugeReadersAreSummedAndMayOutliveTheRegistry) {
  auto r = makeRegistry();
  // Declared before the readers that capture them by reference, so they are destroyed after them.
  std::atomic<int> a{2}, b{5};
  auto ra = r->gauge(Gauge::PausedTransfers, [&a] { return a.load(); });
  auto rb = r->gauge(Gauge::PausedTransfers, [&b] { return b.load(); });
  EXPECT_EQ(samples(r->expose()).at("dorivane_cms_paused_transfers"), "7");
  // Dropping one reader takes its share out of the sum and leaves the other. The 4 set next shows
  // up because readers are called at each scrape, with no value kept from the last one.
  rb.reset();
  a = 4;
  EXPECT_EQ(samples(r->expose()).at("dorivane_cms_paused_transfers"), "4");
  ra = Registry::Reader();  // moved over: the old reader is removed
  // With its last reader gone the family disappears from the text, as opposed to showing 0.
  EXPECT_EQ(samples(r->expose()).count("dorivane_cms_paused_transfers"), 0u);
  auto late = r->gauge(Gauge::Sessions, [] { return 1.0; });
  r.reset();
  late.reset();  // after the registry: no use of freed memory (AddressSanitizer)
}

TEST(MetricsRegistry, ThreadsCountingIntoTwoRegistriesKeepThemApart) {
  auto one = makeRegistry(), two = makeRegistry();
  // One thread switches registry on every count, so a per-thread shard must be found by registry
  // as well as by thread. A shard remembered for the thread alone would mix the auth and origin
  // counts.
  std::thread t([&] {
    for (int i = 0; i < 10; ++i) {
      one->refused(Reason::Auth);
      two->refused(Reason::Origin);
    }
  });
  t.join();
  EXPECT_EQ(samples(one->expose()).at(R"(dorivane_http_refused_total{reason="auth"})"), "10");
  EXPECT_EQ(samples(one->expose()).at(R"(dorivane_http_refused_total{reason="origin"})"), "0");
  EXPECT_EQ(samples(two->expose()).at(R"(dorivane_http_refused_total{reason="origin"})"), "10");
}

TEST(MetricsServer, AnswersGetAndHeadOfMetricsOnly) {
  // Port 0 lets the system choose a free port; the real one is read from port() after the start.
  auto endpoint = listenAddress("127.0.0.1:0");
  // Two layers: the outer one says whether the address was valid, the inner one whether an address
  // was given at all.
  ASSERT_TRUE(endpoint && endpoint->has_value());
  auto r = makeRegistry();
  r->exchange(200, 1ms);
  // Declared after the registry it reads, so it is destroyed first.
  auto server = Server::start(**endpoint, *r);
  ASSERT_TRUE(server) << server.error().message;
  const int port = (*server)->port();
  ASSERT_GT(port, 0);
  http_test::Conn c(port);
  ASSERT_TRUE(c.ok());
  c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto a = c.read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(samples(a.body).at(R"(dorivane_cms_requests_total{status_class="2xx"})"), "1");
  // Kept alive: the next scrape on the same connection sees the new count.
  r->exchange(200, 1ms);
  c.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(samples(c.read().body).at(R"(dorivane_cms_requests_total{status_class="2xx"})"), "2");
  // HEAD: the head alone, the next answer right behind it.
  http_test::Conn h(port);
  // Both requests go out in one write. The body of the 404 marks the end of reading, so any body
  // wrongly sent after the HEAD answer would be caught between the two.
  h.send("HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string both = h.readUntil("not found\n");
  EXPECT_EQ(both.find("HTTP/1.1 200 OK\r\n"), 0u) << both;
  // The blank line closing the first head must be followed at once by the next status line.
  const auto second = both.find("\r\n\r\nHTTP/1.1 404 ");
  EXPECT_NE(second, std::string::npos) << both;
  EXPECT_EQ(both.find("dorivane_"), std::string::npos) << both;
  struct Refused {
    std::string request;
    int status;
  };
  // Covers, in turn, unknown paths, a wrong method, a foreign Host, a foreign Origin and a GET
  // that brings a body.
  const Refused refused[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"GET /metrics HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n", 403},
      {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 413},
  };
  // Active, the registry hears the HTTP mode's refusals through the hook,
  // but not the listener's own.
  activate(r.get());
  // Each request has its own connection, so no answer depends on what an earlier refusal did to
  // the connection.
  for (const auto& k : refused) {
    http_test::Conn d(port);
    d.send(k.request);
    EXPECT_EQ(d.read().status, k.status) << k.request;
  }
  dorivane::metrics::refused(Reason::Rate);
  // activate takes a raw pointer, so it is cleared while the registry is still alive.
  activate(nullptr);
  dorivane::metrics::refused(Reason::Rate);  // none active: not counted
  const auto s = samples(r->expose());
  // Exactly the one call made while the registry was active; the zeros below show that the
  // listener's own 403 and 413 answers were not added.
  EXPECT_EQ(s.at(R"(dorivane_http_refused_total{reason="rate"})"), "1");
  for (const char* reason : {"auth", "origin", "limits"})
    EXPECT_EQ(s.at(std::string("dorivane_http_refused_total{reason=\"") + reason + "\"}"), "0") << reason;
}

TEST(MetricsServer, BadAddressesAreRefusedWithTheVariableNamed) {
  // An unset variable is no error: the result is valid and holds no address.
  EXPECT_FALSE(listenAddress(std::nullopt).value().has_value());
  // Among these are an address without a port, a port above 65535, a service name in place of a
  // number and an unclosed IPv6 bracket.
  for (const char* bad : {"", "8080", ":8080", "127.0.0.1", "127.0.0.1:99999", "127.0.0.1:http", "[::1"}) {
    auto e = listenAddress(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().message.starts_with("invalid DORIVANE_METRICS_ADDR ")) << e.error().message;
  }
  // A port taken already: the start fails.
  auto endpoint = listenAddress("127.0.0.1:0");
  auto r = makeRegistry();
  // Must stay alive to the end of the test, since it is what keeps the port taken for the second
  // start.
  auto first = Server::start(**endpoint, *r);
  ASSERT_TRUE(first);
  auto again = listenAddress("127.0.0.1:" + std::to_string((*first)->port()));
  auto second = Server::start(**again, *r);
  ASSERT_FALSE(second);
  // Only the beginning is compared, as the port changes from run to run.
  EXPECT_TRUE(second.error().message.starts_with("metrics: listen tcp 127.0.0.1:")) << second.error().message;
}

}  // namespace
