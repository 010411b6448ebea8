// A soak run of the real server: thousands of tool calls in waves of mixed
// size against the fake instance, a share of them cancelled at random, pings
// between. Every request is answered exactly once and with its own answer,
// and the process's memory at the end is what it was once warmed up.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <map>
#include <random>

#include "main_support.h"
#include "support/fake_instance.h"

namespace {

namespace json = boost::json;
using testing_support::FakeInstance;
using testing_support::Process;
using testing_support::Recorded;
using testing_support::Reply;

// Resident memory of a process in KiB, from /proc.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string call(long id, long article) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"get_article","arguments":{"id":)" + std::to_string(article) +
         "}}}\n";
}

TEST(Soak, ThousandsOfCallsWithCancellationsAreEachAnsweredOnce) {
  // Article N answers {"article":N} after N % 7 ms.
  FakeInstance inst(96);
  inst.respond([](const Recorded& r) {
    const long n = std::stol(r.path.substr(r.path.rfind('/') + 1));
    return Reply{
        200, "{\"article\":" + std::to_string(n) + "}", "application/json", {}, std::chrono::milliseconds(n % 7)};
  });
  // Without the sanitizer's quarantine, whose freed blocks would count as
  // growth.
  Process p({DORIVANE_BINARY},
            {{"DORIVANE_URL", inst.url()}, {"DORIVANE_API_KEY", "k"}, {"ASAN_OPTIONS", "quarantine_size_mb=0"}});
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
                      "\n"
                      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"));
  ASSERT_TRUE(p.readJSON().has_value());

  std::mt19937 rng(20261218);
  const int waveSizes[] = {1, 4, 16, 64};
  long nextId = 1, warm = -1;
  int cancelled = 0, completed = 0;
  constexpr int kWaves = 240, kWarmWaves = 60;
  for (int wave = 0; wave < kWaves; ++wave) {
    const int size = waveSizes[rng() % std::size(waveSizes)];
    std::map<long, long> articles;  // id -> article, for the wave
    std::string out;
    for (int i = 0; i < size; ++i) {
      const long id = nextId++;
      const long article = 1000 + static_cast<long>(rng() % 100000);
      articles[id] = article;
      out += call(id, article);
      if (rng() % 4 == 0) {  // a quarter are cancelled, at once or a little later
        out += R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) +
               "}}\n";
      }
    }
    const long ping = nextId++;
    out += R"({"jsonrpc":"2.0","id":)" + std::to_string(ping) +
           R"(,"method":"ping"})"
           "\n";
    ASSERT_TRUE(p.write(out));
    std::map<long, int> answered;
    for (int i = 0; i < size + 1; ++i) {
      auto a = p.readJSON();
      ASSERT_TRUE(a.has_value()) << "wave " << wave << ": " << i << " of " << size + 1 << " answers";
      const long id = a->at("id").as_int64();
      ++answered[id];
      if (id == ping) continue;
      ASSERT_TRUE(articles.contains(id)) << json::serialize(*a);
      const auto& result = a->at("result").as_object();
      const std::string text(result.at("content").at(0).at("text").as_string());
      const std::string article = std::to_string(articles[id]);
      if (result.contains("isError")) {
        EXPECT_EQ(text, "Get \"" + inst.url() + "/v1/article/" + article + "\": context canceled");
        ++cancelled;
      } else {
        EXPECT_EQ(text, "{\"article\":" + article + "}");
        ++completed;
      }
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(size + 1));
    for (const auto& [id, times] : answered) EXPECT_EQ(times, 1) << id;
    if (wave + 1 == kWarmWaves) warm = residentKiB(p.pid());
  }
  // Nothing more comes: no answer twice, none late.
  EXPECT_EQ(p.readLine(std::chrono::milliseconds(200)), std::nullopt);
  const long end = residentKiB(p.pid());
  p.closeInput();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(completed, 0);
  ASSERT_GT(warm, 0);
  EXPECT_LE(end, warm + 8 * 1024) << "warmed up " << warm << " KiB, at the end " << end << " KiB";
  std::cout << "calls " << completed + cancelled << " (" << cancelled << " cancelled), RSS warm " << warm
            << " KiB, end " << end << " KiB\n";
}

}  // namespace
