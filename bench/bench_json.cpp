// Throughput of the JSON module on the paths that carry large texts: escaping
// an 8 MiB answer body into a tool result, reading a large message, writing a
// parsed value with sorted members, and number formatting.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "json/parse.h"
#include "json/writer.h"
#include "text/utf8.h"

namespace dj = dorivane::json;

namespace {

constexpr std::size_t kBodySize = 8 * 1024 * 1024;

// Mostly-ASCII prose with a line break now and then.
std::string prose() {
  const std::string line = "The quick brown fox jumps over the lazy dog, and then some more words follow here.";
  std::string s;
  s.reserve(kBodySize + line.size());
  while (s.size() < kBodySize) {
    s += line;
    s += '\n';
  }
  s.resize(kBodySize);
  return s;
}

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

// An HTML article as the body of a JSON answer: tags, an entity, accented
// letters and an escaped line break in every paragraph.
std::string htmlArticle() {
  const std::string paragraph =
      "<p>Le caf\xC3\xA9 du coin &amp; sa cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
      "e, servis chaque matin aux habitu\xC3\xA9s du quartier.</p>\\n";
  std::string s = R"({"id":1,"title":"Article","format":"html","body":")";
  while (s.size() + paragraph.size() + 2 < kBodySize) s += paragraph;
  s += "\"}";
  return s;
}

// Text where every third character is a two- or three-byte sequence.
std::string multiByte() {
  const std::string unit =
      "ab\xC3\xA9"
      "cd\xE2\x82\xAC";
  std::string s;
  while (s.size() < kBodySize) s += unit;
  return s;
}

void escape(benchmark::State& state, const std::string& text, dj::Escape mode) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    dj::appendString(out, text, mode);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_EscapeProsePlain(benchmark::State& state) {
  static const std::string text = prose();
  escape(state, text, dj::Escape::Plain);
}
void BM_EscapeProseHtmlSafe(benchmark::State& state) {
  static const std::string text = prose();
  escape(state, text, dj::Escape::HtmlSafe);
}
void BM_EscapeJsonBodyHtmlSafe(benchmark::State& state) {
  static const std::string text = jsonBody();
  escape(state, text, dj::Escape::HtmlSafe);
}
void BM_EscapeArticleHtmlSafe(benchmark::State& state) {
  static const std::string text = htmlArticle();
  escape(state, text, dj::Escape::HtmlSafe);
}
void BM_EscapeMultiByteHtmlSafe(benchmark::State& state) {
  static const std::string text = multiByte();
  escape(state, text, dj::Escape::HtmlSafe);
}

void BM_ValidUTF8Prose(benchmark::State& state) {
  static const std::string text = prose();
  for (auto _ : state) benchmark::DoNotOptimize(dorivane::text::isValidUTF8(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseJsonBody(benchmark::State& state) {
  static const std::string text = jsonBody();
  for (auto _ : state) {
    auto v = dj::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseStringMessage(benchmark::State& state) {
  // One message carrying a large text argument (a whole article body).
  static const std::string text = [] {
    std::string s = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"update_article_body",)"
                    R"("arguments":{"id":5,"body":)";
    dj::appendString(s, prose(), dj::Escape::HtmlSafe);
    s += "}}}";
    return s;
  }();
  for (auto _ : state) {
    auto v = dj::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_WriteSorted(benchmark::State& state) {
  static const boost::json::value doc = *dj::parse(jsonBody());
  std::string out;
  for (auto _ : state) {
    out.clear();
    dj::appendSorted(out, doc, dj::Escape::HtmlSafe);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBodySize));
}

void BM_AppendNumber(benchmark::State& state) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(-1e6, 1e6);
  std::vector<double> values(4096);
  for (auto& v : values) v = dist(rng);
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (double v : values) dj::appendNumber(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(values.size()));
}

BENCHMARK(BM_EscapeProsePlain);
BENCHMARK(BM_EscapeProseHtmlSafe);
BENCHMARK(BM_EscapeJsonBodyHtmlSafe);
BENCHMARK(BM_EscapeArticleHtmlSafe);
BENCHMARK(BM_EscapeMultiByteHtmlSafe);
BENCHMARK(BM_ValidUTF8Prose);
BENCHMARK(BM_ParseJsonBody);
BENCHMARK(BM_ParseStringMessage);
BENCHMARK(BM_WriteSorted);
BENCHMARK(BM_AppendNumber);

}  // namespace
