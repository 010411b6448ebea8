// The process's metrics in the Prometheus text format: what the MCP requests
// took (a histogram by method, tool and error), the exchanges with the
// instance (a count by status class and a histogram), the HTTP mode's
// refusals by reason, and gauges read when scraped.
//
// Counting is per thread: each thread that counts has a shard of its own
// (relaxed atomics written by that thread alone, a load and a store each),
// and a scrape sums the shards. Nothing on a request's path takes a lock or
// writes an atomic another thread writes; the first count of a thread takes
// the registry's lock once, to add its shard.
//
// Label values are bounded: methods only of the method table (others as
// "_other"), tools only of those registered (others as "_unknown"), error
// types from a fixed list.
//
// The hooks in the client and the HTTP mode (cmsExchange, refused) count into
// the active registry, and do nothing while there is none.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mcp/observer.h"

namespace dorivane::metrics {

// Why the HTTP mode refused a request (dorivane_http_refused_total{reason}).
enum class Reason : unsigned char {
  Auth,    // 401, 403 for the token
  Origin,  // the Host or Origin rules
  Limits,  // 413, 431, the connection limit's 503, a time limit
  Rate,    // the rate limiter
};
inline constexpr std::size_t kReasons = 4;

// The gauges read at scrape time, each the sum of the readers registered for
// it (a gauge without one is not written).
enum class Gauge : unsigned char {
  HttpConnections,  // open HTTP connections
  Sessions,         // live classic sessions
  BudgetBytes,      // memory-budget bytes in use
  PausedTransfers,  // exchanges paused for room in the budget
};
inline constexpr std::size_t kGauges = 4;

// The histograms' upper bounds, 0.1 ms to 60 s (and +Inf).
inline constexpr std::array<std::chrono::nanoseconds::rep, 18> kBucketNanos = {
    100'000,       250'000,       500'000,       1'000'000,      2'500'000,      5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,    250'000'000,    500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000, 30'000'000'000, 60'000'000'000};

// The error_type of an operation: none when it went well, tool_error,
// cancelled, or a refusal's JSON-RPC code from this list ("_other" beyond).
inline constexpr std::array<int, 13> kErrorCodes = {0,      -32700, -32600, -32601, -32602, -32603, -32000,
                                                    -32001, -32003, -32004, -32020, -32022, -32029};
inline constexpr std::size_t kErrorOk = 0, kErrorTool = 1, kErrorCancelled = 2, kErrorFirstCode = 3;
inline constexpr std::size_t kErrorOther = kErrorFirstCode + kErrorCodes.size();
inline constexpr std::size_t kErrorTypes = kErrorOther + 1;

struct Histogram {
  // Per bucket (not cumulative), the last one +Inf.
  std::array<std::atomic<std::uint64_t>, kBucketNanos.size() + 1> buckets{};
  std::atomic<std::uint64_t> sumNanos{0};
  void observe(std::chrono::nanoseconds d);
};

class Registry {
  struct Gauges;

 public:
  // methods: the method table's names; version: dorivane_build_info's.
  Registry(std::vector<std::string> methods, std::string version);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registered tools' names, once the server is built and before any
  // request is counted (later calls are ignored, as is one after a count).
  void setTools(std::vector<std::string> tools);

  // The label indexes: a method of the table or the "_other" row; a tool
  // registered or "_unknown".
  std::size_t methodIndex(std::string_view method) const;
  std::size_t toolIndex(std::string_view tool) const;
  static std::size_t errorIndex(mcp::CallTrace::Outcome outcome, int code);

  // The counting side: any thread, into its own shard.
  void started();  // a request taken up (for the requests in flight)
  // A request answered. tool is read for tools/call only.
  void operation(std::size_t method, std::size_t tool, std::size_t error, std::chrono::nanoseconds d);
  // An exchange with the instance: its status, 0 for a transport failure.
  void exchange(int status, std::chrono::nanoseconds d);
  void refused(Reason r);

  // A reader of a gauge, called at scrape time (on the scraping thread: it
  // must be thread-safe and quick, a load of an atomic); removed when the
  // handle goes, which may be after the registry has gone.
  class Reader {
   public:
    Reader() = default;
    Reader(std::shared_ptr<Gauges> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    Reader(Reader&& o) noexcept = default;
    Reader& operator=(Reader&& o) noexcept {
      if (this != &o) {
        reset();
        table_ = std::move(o.table_);
        id_ = o.id_;
      }
      return *this;
    }
    ~Reader() { reset(); }
    void reset();

   private:
    std::shared_ptr<Gauges> table_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Reader gauge(Gauge g, std::function<double()> read);

  // The exposition: every series, summed over the shards.
  std::string expose() const;

 private:
  struct Shard;
  struct Gauges {
    std::mutex mu;
    std::map<std::uint64_t, std::pair<Gauge, std::function<double()>>> readers;  // guarded by mu
    std::uint64_t next = 0;                                                      // guarded by mu
  };
  // This thread's shard; null when it could not be made (nothing is counted).
  Shard* shard();
  Shard* newShard();
  std::size_t rows() const { return methods_.size() + 1 + tools_.size() + 1; }

  const std::uint64_t generation_;  // tells this registry's shards from an earlier one's at the same address
  std::vector<std::string> methods_, tools_;
  std::unordered_map<std::string_view, std::size_t> toolIndex_;
  std::size_t toolsCall_;  // the index of tools/call in methods_ (SIZE_MAX when absent)
  std::string version_;
  double startSeconds_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Shard>> shards_;  // guarded by mu_; never removed before the registry goes
  bool toolsSet_ = false;                       // guarded by mu_
  std::shared_ptr<Gauges> gauges_;
};

// The observer that counts each request into a registry. tools: the
// registered tools, in the order of the names given to Registry::setTools;
// a trace's tool is found by its address.
class Observer final : public mcp::Observer {
 public:
  Observer(Registry& r, const std::vector<const mcp::Tool*>& tools);
  void started(const mcp::CallTrace& trace) noexcept override;
  void finished(const mcp::CallTrace& trace) noexcept override;

 private:
  Registry& registry_;
  std::unordered_map<const mcp::Tool*, std::size_t> tools_;
};

// The registry the hooks count into (null: none, the hooks do nothing).
// Set before the threads that count start, cleared after they end.
namespace detail {
inline std::atomic<Registry*> activeRegistry{nullptr};
// Set on the metrics listener's thread: what its own connections are
// refused is not the HTTP mode's.
inline thread_local bool listenerThread = false;
}  // namespace detail
inline void activate(Registry* r) { detail::activeRegistry.store(r, std::memory_order_release); }
inline Registry* active() { return detail::activeRegistry.load(std::memory_order_acquire); }

// The hooks.
inline void refused(Reason r) {
  if (Registry* reg = active(); reg != nullptr && !detail::listenerThread) reg->refused(r);
}
inline void cmsExchange(int status, std::chrono::nanoseconds d) {
  if (Registry* reg = active()) reg->exchange(status, d);
}

// A label value as the text format writes it between quotes: backslash,
// double quote and line feed escaped.
void appendLabelValue(std::string& out, std::string_view value);

}  // namespace dorivane::metrics
