// Throughput of the path an 8 MiB answer body takes into a tool result as it
// arrives: the server's sink (Describe's trimming, the key's redaction, the
// escaping into the result's JSON), fed in pieces of the size libcurl hands
// over. With and without a key, to show what the redaction costs.
#include <benchmark/benchmark.h>

#include <string>

#include "server/result_text.h"

namespace ds = dorivane::server;

namespace {

constexpr std::size_t kBodySize = 8 * 1024 * 1024;
constexpr std::size_t kPiece = 128 * 1024;

// A JSON answer body: many quotation marks, some HTML, a few non-ASCII letters.
std::string jsonBody() {
  const std::string item =
      R"({"id":123456,"title":"Caf\u00e9 <b>news</b> & more","slug":"cafe-news","status":"published",)"
      R"("lang":"fr","body":"Le caf)"
      "\xC3\xA9"
      R"( est pr)"
      "\xC3\xAA"
      R"(t. Une longue phrase pour remplir le texte de l'article."},)";
  std::string s = "[";
  while (s.size() < kBodySize) s += item;
  s.back() = ']';
  return s;
}

// Mostly-ASCII prose with a line break now and then.
std::string prose() {
  const std::string line = "The quick brown fox jumps over the lazy dog, and then some more words follow here.";
  std::string s;
  while (s.size() < kBodySize) {
    s += line;
    s += '\n';
  }
  s.resize(kBodySize);
  return s;
}

void sink(benchmark::State& state, const std::string& body, const std::string& key) {
  for (auto _ : state) {
    ds::ResultText text(key);
    text.begin(200, static_cast<long long>(body.size()));
    for (std::size_t at = 0; at < body.size(); at += kPiece) text.write(std::string_view(body).substr(at, kPiece));
    text.end();
    std::string out = text.take().take();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

const std::string kKey = "dk_live_7f3a9c2e41b84d0f9e6a5c3b2d1e0f9a";

void BM_SinkJsonBody(benchmark::State& state) {
  static const std::string body = jsonBody();
  sink(state, body, "");
}
void BM_SinkJsonBodyRedacted(benchmark::State& state) {
  static const std::string body = jsonBody();
  sink(state, body, kKey);
}
void BM_SinkProse(benchmark::State& state) {
  static const std::string body = prose();
  sink(state, body, "");
}
void BM_SinkProseRedacted(benchmark::State& state) {
  static const std::string body = prose();
  sink(state, body, kKey);
}

BENCHMARK(BM_SinkJsonBody);
BENCHMARK(BM_SinkJsonBodyRedacted);
BENCHMARK(BM_SinkProse);
BENCHMARK(BM_SinkProseRedacted);

}  // namespace
