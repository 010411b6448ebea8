/*
 * Counts requests, exchanges and refusals into a shard per thread and writes the sums as
 * Prometheus text. An Observer turns a call trace into three indexes (method, tool, error);
 * Registry::operation() turns those into one slot of the calling thread's shard, and expose()
 * walks the same slots over the shards. The two sides share a row order: the methods, "_other",
 * the tools, "_unknown"; rows(), operation() and expose() must agree on it. The rows are fixed
 * when the first shard is made, so setTools() has to come before the first count of any kind.
 */
#include "ops/metrics.h"

#include <charconv>
#include <cstring>
#include <new>
#include <thread>

namespace dorivane::metrics {

namespace {

// The bounds of kBucketNanos in seconds, index by index: 250'000 ns is "0.00025". The size follows
// that array, so a bound added there without its text here still compiles and writes an empty le.
constexpr std::array<std::string_view, kBucketNanos.size()> kBucketText = {
    "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05",
    "0.1",    "0.25",    "0.5",    "1",     "2.5",    "5",     "10",   "30",    "60"};
// In the order of statusClass()'s results.
constexpr std::array<std::string_view, 5> kStatusClasses = {"2xx", "3xx", "4xx", "5xx", "error"};
// Indexed by the value of Reason, so the order must be that of its enumerators.
constexpr std::array<std::string_view, kReasons> kReasonText = {"auth", "origin", "limits", "rate"};

constexpr std::string_view kOther = "_other";
constexpr std::string_view kUnknown = "_unknown";

// A counter written by one thread: a load and a store, no locked instruction.
inline void bump(std::atomic<std::uint64_t>& a, std::uint64_t n = 1) {
  // Right only while a single thread writes the counter: two writers could load the same value and
  // lose a count. The atomic type is there for the scrape, which reads meanwhile from another
  // thread.
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The index into kStatusClasses: 204 gives 0, 404 gives 2, 599 gives 3; 0 and 101 give 4.
std::size_t statusClass(int status) {
  if (status >= 200 && status < 600) return static_cast<std::size_t>(status / 100 - 2);
  return 4;  // a transport failure (or a status no class holds)
}

// Starts at 1, so that the generation 0 of a thread that has not counted yet matches no registry.
std::atomic<std::uint64_t> nextGeneration{1};

// Writes the shortest text that reads back as the same double, whatever the locale; 32 bytes hold
// the longest one.
void appendNumber(std::string& out, double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The help text goes out unescaped, so it must hold no backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The sums of one histogram's shards.
struct Totals {
  std::array<std::uint64_t, kBucketNanos.size() + 1> buckets{};
  std::uint64_t sumNanos = 0;
  // Buckets and sum are read one by one while the owner may be counting, so a scrape can see an
  // observation's bucket without its nanoseconds; the next scrape has both.
  void add(const Histogram& h) {
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] += h.buckets[i].load(std::memory_order_relaxed);
    sumNanos += h.sumNanos.load(std::memory_order_relaxed);
  }
};

// One histogram series: labels is the label list without braces ("" for
// none), written before le.
void writeHistogram(std::string& out, std::string_view name, std::string_view labels, const Totals& t) {
  // The shards keep plain counts per bucket, the format wants running ones: 2, 1, 0 is written as
  // 2, 3, 3. The last running value also serves as _count, so +Inf and _count agree in every
  // scrape.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < t.buckets.size(); ++i) {
    cumulative += t.buckets[i];
    out += name;
    out += "_bucket{";
    if (!labels.empty()) {
      out += labels;
      out += ',';
    }
    out += "le=\"";
    out += i < kBucketText.size() ? kBucketText[i] : std::string_view("+Inf");
    out += "\"} ";
    appendNumber(out, cumulative);
    out += '\n';
  }
  for (const std::string_view part : {std::string_view("_sum"), std::string_view("_count")}) {
    out += name;
    out += part;
    if (!labels.empty()) {
      out += '{';
      out += labels;
      out += '}';
    }
    out += ' ';
    // Kept in whole nanoseconds and turned into seconds only here: 1'500'000'000 is written as
    // 1.5.
    if (part == "_sum")
      appendNumber(out, static_cast<double>(t.sumNanos) / 1e9);
    else
      appendNumber(out, cumulative);
    out += '\n';
  }
}

// The comma depends on out being non-empty, so out must hold the label list alone and be cleared
// between series.
void label(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += ',';
  out += name;
  out += "=\"";
  appendLabelValue(out, value);
  out += '"';
}

}  // namespace

void appendLabelValue(std::string& out, std::string_view value) {
  for (const char ch : value) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += ch;
    }
  }
}

// Bounds are inclusive: 100'000 ns falls in bucket 0 and 100'001 ns in bucket 1. Above 60 s the
// scan ends at index 18, the +Inf bucket. A negative duration counts as 0, which keeps the
// unsigned sum from wrapping. Only the thread that owns the shard may call this.
void Histogram::observe(std::chrono::nanoseconds d) {
  const auto ns = d.count() < 0 ? 0 : d.count();
  std::size_t i = 0;
  while (i < kBucketNanos.size() && ns > kBucketNanos[i]) ++i;
  bump(buckets[i]);
  bump(sumNanos, static_cast<std::uint64_t>(ns));
}

struct Registry::Shard {
  // A null slot marks a series this thread has not counted; expose() leaves out a series that is
  // null in every shard.
  explicit Shard(std::size_t series)
      : owner(std::this_thread::get_id()), ops(new std::atomic<Histogram*>[series]), count(series) {
    for (std::size_t i = 0; i < count; ++i) ops[i].store(nullptr, std::memory_order_relaxed);
  }
  // The slots own their histograms through raw pointers. No thread may count or scrape any more
  // when this runs.
  ~Shard() {
    for (std::size_t i = 0; i < count; ++i) delete ops[i].load(std::memory_order_relaxed);
  }
  Shard(const Shard&) = delete;
  Shard& operator=(const Shard&) = delete;

  // How newShard() finds a thread's shard again.
  const std::thread::id owner;
  // The operation histograms, by row (method, or tools/call and tool) and
  // error type; each made on its first observation.
  std::unique_ptr<std::atomic<Histogram*>[]> ops;
  const std::size_t count;
  Histogram cms;
  std::array<std::atomic<std::uint64_t>, kStatusClasses.size()> cmsClasses{};
  std::array<std::atomic<std::uint64_t>, kReasons> refusals{};
  std::atomic<std::uint64_t> started{0}, finished{0};
};

Registry::Registry(std::vector<std::string> methods, std::string version)
    : generation_(nextGeneration.fetch_add(1)),
      methods_(std::move(methods)),
      version_(std::move(version)),
      startSeconds_(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()),
      gauges_(std::make_shared<Gauges>()) {
  // methodIndex() answers methods_.size() for a missing name, which is also the "_other" row. Kept
  // as it is, operation() would take calls of unknown methods for tool calls; SIZE_MAX can't equal
  // an index it has clamped.
  const std::size_t call = methodIndex("tools/call");
  toolsCall_ = call == methods_.size() ? static_cast<std::size_t>(-1) : call;
}

// Here and not in the header, where Shard is an incomplete type that unique_ptr could not delete.
Registry::~Registry() = default;

void Registry::setTools(std::vector<std::string> tools) {
  std::lock_guard lock(mu_);
  // The shards' tables are sized by the rows: fixed from the first count on.
  if (toolsSet_ || !shards_.empty()) return;
  toolsSet_ = true;
  tools_ = std::move(tools);
  // The keys are views into the strings of tools_, which must therefore not change afterwards. Of
  // two equal names the first keeps the entry.
  for (std::size_t i = 0; i < tools_.size(); ++i) toolIndex_.emplace(tools_[i], i);
}

std::size_t Registry::methodIndex(std::string_view method) const {
  // A short table: a scan beats hashing the name.
  for (std::size_t i = 0; i < methods_.size(); ++i)
    if (methods_[i].size() == method.size() && std::memcmp(methods_[i].data(), method.data(), method.size()) == 0)
      return i;
  return methods_.size();
}

std::size_t Registry::toolIndex(std::string_view tool) const {
  const auto it = toolIndex_.find(tool);
  return it == toolIndex_.end() ? tools_.size() : it->second;
}

// Only a refusal looks at its code: -32600 is at position 2 of kErrorCodes and gives 3 + 2 = 5,
// while a code not listed gives kErrorOther, 16.
std::size_t Registry::errorIndex(mcp::CallTrace::Outcome outcome, int code) {
  switch (outcome) {
    case mcp::CallTrace::Outcome::Ok:
      return kErrorOk;
    case mcp::CallTrace::Outcome::ToolError:
      return kErrorTool;
    case mcp::CallTrace::Outcome::Cancelled:
      return kErrorCancelled;
    case mcp::CallTrace::Outcome::Refused:
      break;
  }
  for (std::size_t i = 0; i < kErrorCodes.size(); ++i)
    if (kErrorCodes[i] == code) return kErrorFirstCode + i;
  return kErrorOther;
}

// After a thread's first count this is one comparison, without a lock. The generation is stored
// only once a shard was found or made, so after a failure the next count tries again.
Registry::Shard* Registry::shard() {
  struct Local {
    std::uint64_t generation = 0;
    Shard* shard = nullptr;
  };
  thread_local Local local;
  if (local.generation != generation_) {
    local.shard = newShard();
    if (local.shard == nullptr) return nullptr;
    local.generation = generation_;
  }
  return local.shard;
}

Registry::Shard* Registry::newShard() {
  try {
    // expose() holds the same lock for the whole scrape, so a thread's first count may wait for
    // one; later counts do not.
    std::lock_guard lock(mu_);
    // A thread that counted into another registry meanwhile finds its own again.
    for (const auto& s : shards_)
      if (s->owner == std::this_thread::get_id()) return s.get();
    // The vector may grow, but the shards stay where they are, so the pointers threads have cached
    // remain good. From here on setTools() changes nothing, as the shard's table has its size.
    return shards_.emplace_back(std::make_unique<Shard>(rows() * kErrorTypes)).get();
  } catch (...) {
    return nullptr;  // out of memory: this count is lost, the request is not
  }
}

void Registry::started() {
  if (Shard* s = shard()) bump(s->started);
}

// Finds the slot as row * kErrorTypes + error. With 10 methods and 3 tools, tool 1 has row 10 + 1
// + 1 = 12 and its successes go to slot 12 * 17 + 0 = 204; an unknown tool has row 14, the last of
// 15.
void Registry::operation(std::size_t method, std::size_t tool, std::size_t error, std::chrono::nanoseconds d) {
  Shard* s = shard();
  if (s == nullptr) return;
  // Indexes past the end are folded into the "_other" and "_unknown" rows, which keeps the slot
  // inside the table.
  if (method > methods_.size()) method = methods_.size();
  std::size_t row = method;
  if (method == toolsCall_) row = methods_.size() + 1 + (tool > tools_.size() ? tools_.size() : tool);
  if (error >= kErrorTypes) error = kErrorOther;
  std::atomic<Histogram*>& slot = s->ops[row * kErrorTypes + error];
  // Relaxed is enough, as only this thread ever stores into the slot.
  Histogram* h = slot.load(std::memory_order_relaxed);
  if (h == nullptr) {
    h = new (std::nothrow) Histogram;
    if (h == nullptr) return;  // not counted rather than thrown at the answering thread
    // Pairs with the acquire load in expose(): a scrape that sees the pointer also sees the
    // histogram constructed.
    slot.store(h, std::memory_order_release);
  }
  h->observe(d);
  bump(s->finished);
}

void Registry::exchange(int status, std::chrono::nanoseconds d) {
  Shard* s = shard();
  if (s == nullptr) return;
  bump(s->cmsClasses[statusClass(status)]);
  s->cms.observe(d);
}

void Registry::refused(Reason r) {
  if (Shard* s = shard()) bump(s->refusals[static_cast<std::size_t>(r)]);
}

// Waits for a scrape that is calling the readers, so once this returns the function is not called
// again and what it captured may go. A reader function must not reset a handle itself: the scrape
// holds this mutex around it.
void Registry::Reader::reset() {
  if (!table_) return;
  {
    // The lock has its own block because table_.reset() below may free the table, and the mutex
    // with it, when the registry has gone.
    std::lock_guard lock(table_->mu);
    table_->readers.erase(id_);
  }
  table_.reset();
}

// Ids count up and are not used twice, so a handle removes only its own reader, even among several
// of one gauge.
Registry::Reader Registry::gauge(Gauge g, std::function<double()> read) {
  std::lock_guard lock(gauges_->mu);
  gauges_->readers.emplace(++gauges_->next, std::pair(g, std::move(read)));
  return {gauges_, gauges_->next};
}

std::string Registry::expose() const {
  std::string out;
  out.reserve(std::size_t{16} * 1024);
  // Keeps shards_ from growing during the walk; threads that have their shard go on counting.
  std::lock_guard lock(mu_);

  family(out, "mcp_server_operation_duration_seconds", "histogram",
         "Duration of the MCP requests, from their reading to their answer.");
  const std::size_t nRows = rows();
  std::string labels;
  for (std::size_t row = 0; row < nRows; ++row) {
    for (std::size_t error = 0; error < kErrorTypes; ++error) {
      Totals t;
      bool any = false;
      for (const auto& s : shards_)
        if (const Histogram* h = s->ops[row * kErrorTypes + error].load(std::memory_order_acquire)) {
          t.add(*h);
          any = true;
        }
      // A series appears with its first observation, which keeps the method, tool and error grid
      // from filling the scrape with zeros.
      if (!any) continue;
      labels.clear();
      if (row < methods_.size()) {
        label(labels, "mcp_method_name", methods_[row]);
      } else if (row == methods_.size()) {
        label(labels, "mcp_method_name", kOther);
      } else {
        label(labels, "mcp_method_name", "tools/call");
        // Undoes the row of operation(): with 10 methods, row 12 is tool 1. The index
        // tools_.size() is the "_unknown" row.
        const std::size_t tool = row - methods_.size() - 1;
        label(labels, "gen_ai_tool_name", tool < tools_.size() ? std::string_view(tools_[tool]) : kUnknown);
      }
      // At most one of these four applies; a success has no error_type label at all.
      if (error == kErrorTool) label(labels, "error_type", "tool_error");
      if (error == kErrorCancelled) label(labels, "error_type", "cancelled");
      if (error >= kErrorFirstCode && error < kErrorOther)
        label(labels, "error_type", std::to_string(kErrorCodes[error - kErrorFirstCode]));
      if (error == kErrorOther) label(labels, "error_type", kOther);
      writeHistogram(out, "mcp_server_operation_duration_seconds", labels, t);
    }
  }

  std::uint64_t started = 0, finished = 0;
  std::array<std::uint64_t, kStatusClasses.size()> classes{};
  std::array<std::uint64_t, kReasons> refusals{};
  Totals cms;
  for (const auto& s : shards_) {
    started += s->started.load(std::memory_order_relaxed);
    finished += s->finished.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < classes.size(); ++i) classes[i] += s->cmsClasses[i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < refusals.size(); ++i) refusals[i] += s->refusals[i].load(std::memory_order_relaxed);
    cms.add(s->cms);
  }

  family(out, "dorivane_cms_requests_total", "counter",
         "Exchanges with the instance, by the class of their HTTP status (error: no status, a transport failure).");
  // Unlike the operation series, these are written at zero too, so they exist from the first
  // scrape on.
  for (std::size_t i = 0; i < classes.size(); ++i) {
    out += "dorivane_cms_requests_total{status_class=\"";
    out += kStatusClasses[i];
    out += "\"} ";
    appendNumber(out, classes[i]);
    out += '\n';
  }
  family(out, "dorivane_cms_request_duration_seconds", "histogram",
         "Duration of the exchanges with the instance, redirects and time paused for the memory budget included.");
  writeHistogram(out, "dorivane_cms_request_duration_seconds", "", cms);

  family(out, "dorivane_http_refused_total", "counter", "Requests the HTTP mode refused, by reason.");
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    out += "dorivane_http_refused_total{reason=\"";
    out += kReasonText[i];
    out += "\"} ";
    appendNumber(out, refusals[i]);
    out += '\n';
  }

  family(out, "dorivane_requests_in_flight", "gauge", "MCP requests taken up and not yet answered.");
  out += "dorivane_requests_in_flight ";
  // Each shard's counts only grow, and a request is started before it is
  // finished; read apart, finished may still be ahead for a moment.
  appendNumber(out, started > finished ? started - finished : 0);
  out += '\n';

  struct GaugeName {
    std::string_view name, help;
  };
  // In the order of Gauge's enumerators, whose values are compared with g below.
  constexpr std::array<GaugeName, kGauges> kGaugeNames = {{
      {"dorivane_http_connections", "Open HTTP connections of the MCP listener."},
      {"dorivane_http_sessions", "Live classic MCP sessions (Mcp-Session-Id)."},
      {"dorivane_memory_budget_bytes", "Bytes of answer text charged to the memory budget."},
      {"dorivane_cms_paused_transfers", "Exchanges with the instance paused until the memory budget has room."},
  }};
  // Taken while mu_ is held; gauge() and Reader::reset() take it alone. The reader functions run
  // under both locks, so they must not call back into the registry's locking methods.
  std::lock_guard readers(gauges_->mu);
  for (std::size_t g = 0; g < kGauges; ++g) {
    double sum = 0;
    bool any = false;
    for (const auto& [id, reader] : gauges_->readers)
      if (static_cast<std::size_t>(reader.first) == g) {
        sum += reader.second();
        any = true;
      }
    if (!any) continue;
    family(out, kGaugeNames[g].name, "gauge", kGaugeNames[g].help);
    out += kGaugeNames[g].name;
    out += ' ';
    appendNumber(out, sum);
    out += '\n';
  }

  family(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  out += "process_start_time_seconds ";
  appendNumber(out, startSeconds_);
  out += '\n';
  family(out, "dorivane_build_info", "gauge", "The server's version, as a label; always 1.");
  out += "dorivane_build_info{version=\"";
  appendLabelValue(out, version_);
  out += "\"} 1\n";
  return out;
}

// Keyed by address, so the tools must stay where they are while the observer is in use.
Observer::Observer(Registry& r, const std::vector<const mcp::Tool*>& tools) : registry_(r) {
  for (std::size_t i = 0; i < tools.size(); ++i) tools_.emplace(tools[i], i);
}

void Observer::started(const mcp::CallTrace&) noexcept { registry_.started(); }

void Observer::finished(const mcp::CallTrace& t) noexcept {
  const std::size_t method = registry_.methodIndex(t.method);
  // Only a registered tool names its series, never the name a client sent.
  auto tool = static_cast<std::size_t>(-1);
  // Without a match the index stays SIZE_MAX, which operation() folds into "_unknown" for
  // tools/call and ignores for other methods.
  if (t.tool != nullptr)
    if (const auto it = tools_.find(t.tool); it != tools_.end()) tool = it->second;
  registry_.operation(method, tool, Registry::errorIndex(t.outcome, t.errorCode),
                      std::chrono::duration_cast<std::chrono::nanoseconds>(t.duration));
}

}  // namespace dorivane::metrics
