// The audit log's cost per tools/call: the line alone, and the line appended
// to a file (one write each), from one thread and from four at once as the
// HTTP loops write.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ops/audit.h"

namespace {

using dorivane::mcp::CallTrace;

CallTrace typical() {
  CallTrace t;
  t.method = "tools/call";
  t.id = "1234";
  t.clientName = "claude-code";
  t.clientVersion = "2.1.0";
  t.principal = "key:0123456789abcdef";
  t.sessionId = "6c1f0e9a4b2d8c7e5f3a1b0c9d8e7f6a";
  t.toolName = "get_article";
  t.readOnly = true;
  t.status = 200;
  t.duration = std::chrono::microseconds(12345);
  return t;
}

void BM_Line(benchmark::State& state) {
  const CallTrace t = typical();
  std::string out;
  for (auto _ : state) {
    out.clear();
    dorivane::ops::appendAuditLine(out, t, "", std::chrono::system_clock::now());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Line);

// The file is in TMPDIR (else /tmp): put it where the audit log would live.
dorivane::ops::AuditLog* shared() {
  static auto log = [] {
    const char* dir = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
    const auto path =
        std::filesystem::path(dir != nullptr ? dir : "/tmp") / ("bench-audit-" + std::to_string(::getpid()) + ".log");
    auto opened = dorivane::ops::AuditLog::open(path.string(), dorivane::ops::AuditMode::Http);
    std::filesystem::remove(path);  // the descriptor keeps it until the end
    return opened ? std::move(*opened) : nullptr;
  }();
  return log.get();
}

void BM_FileLine(benchmark::State& state) {
  dorivane::ops::AuditLog* log = shared();
  if (log == nullptr) {
    state.SkipWithError("cannot open the audit file");
    return;
  }
  const CallTrace t = typical();
  for (auto _ : state) log->finished(t);
  if (log->lost() != 0) state.SkipWithError("lines lost");
}
BENCHMARK(BM_FileLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
