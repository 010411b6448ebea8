// The event loop of a Client (internal to the client module): one libcurl
// multi handle that drives every exchange of that Client, as a party of an
// EventLoop. The EventLoop is either the Client's own, run by a thread of its
// own, or one shared with the session and run by the session's thread, so
// that a request is read, sent, received and answered on one thread.
//
// Threads: submit() and cancel() may be called from any thread; they only
// queue an operation under the mutex and, from another thread, wake the loop.
// Everything else — the multi handle's transfers, the easy handles, the
// exchanges once submitted — belongs to the loop thread alone. The loop holds
// nothing of the Client, so it can outlive it for the few moments of its own
// shutdown (see shutdown()).
#pragma once

#include "client/curl_library.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client/client.h"
#include "client/url.h"
#include "ops/metrics.h"
#include "support/event_loop.h"
#include "support/memory_budget.h"

namespace dorivane::client {
namespace detail {

struct EasyFree {
  void operator()(CURL* e) const noexcept { curl().easy_cleanup(e); }
};
// Owner of one easy handle; move-only.
using EasyHandle = std::unique_ptr<CURL, EasyFree>;

struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl().slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

struct MultiFree {
  void operator()(CURLM* m) const noexcept { curl().multi_cleanup(m); }
};
// Owner of the multi handle; move-only.
using MultiHandle = std::unique_ptr<CURLM, MultiFree>;

// Enqueues the cancellation of one exchange; runs on the thread that requests
// stop (or inline on the loop thread when the token is already stopped).
struct CancelExchange {
  Client::Loop* loop;
  std::uint64_t id;
  void operator()() const noexcept;
};

// One exchange from submission to completion, across its redirects.
struct Exchange {
  std::uint64_t id = 0;   // set by submit()
  bool homeward = false;  // built on the thread of the loop's home: freed there (see the Loop's `home`)
  std::string op;         // "Get", "Post", ... for error texts
  std::string method;     // the method of the current hop
  std::string body;       // kept alive for CURLOPT_POSTFIELDS
  // A body read as it is sent instead (CURLOPT_READFUNCTION), with the bytes
  // of it handed to libcurl so far in this hop and why reading it failed.
  std::shared_ptr<BodySource> source;
  std::uint64_t sent = 0;
  std::string sourceError;  // why the body sent, or the one received, ended the transfer
  std::string contentType;
  std::string authorization;  // "Authorization: Bearer <key>"; empty when none is sent
  bool requestKey = false;    // the key is the request's own, not the Client's: never kept past the exchange
  // "X-Request-Id: <id>", empty when none is sent. It goes first, in a list
  // node of the exchange's own in front of the shared list (libcurl only
  // reads the list), so that the shared lists stay shared.
  std::string requestIdLine;
  curl_slist requestIdNode{};
  Target target;                                   // the current hop's URL
  std::chrono::steady_clock::time_point deadline;  // moved on by the time spent waiting for the budget
  bool hasDeadline = false;
  std::chrono::steady_clock::time_point pausedAt;   // when it last began to wait for the budget
  std::chrono::steady_clock::time_point startedAt;  // started on the loop (read only with metrics on)
  int redirects = 0;                                // redirects followed so far
  Completion done;
  std::shared_ptr<BodySink> sink;  // takes the body instead of `received`, when set
  std::stop_token stop;
  std::optional<std::stop_callback<CancelExchange>> onStop;  // registered by the loop

  // State of the current hop.
  EasyHandle easy;
  const std::string* easyProxy = nullptr;     // the proxy easy is set up for (the Loop's); null: none yet
  std::shared_ptr<const HeaderList> headers;  // shared with the exchanges that send the same
  bool attached = false;                      // added to the multi handle
  std::string received;                       // the answer body, at most kMaxBody bytes
  std::size_t taken = 0;                      // body bytes taken so far (received or consumed)
  bool sized = false;                         // the body's start has been seen: its status and size are known
  bool begun = false;                         // received reserved, or the sink begun
  long status = 0;                            // the hop's status, once sized
  bool toSink = false;                        // this hop's body goes to the sink
  bool truncated = false;                     // the body reached kMaxBody and the rest was refused
  bool reusable = false;                      // the hop's transfer ended cleanly: its handle may serve another
  long long length = -1;                      // the hop's announced body size, -1 when unknown
  bool paused = false;                        // the transfer waits for room in the budget
  bool admitted = false;                      // the budget holds room for the whole body's text
  std::size_t need = 0;                       // that room, once the body is known to be large
  Client::Loop* loop = nullptr;
  MemoryBudget::Charge charge;  // for the body text held so far
  // Its entry in the loop's deadlines, while it has one.
  std::optional<std::multimap<std::chrono::steady_clock::time_point, std::uint64_t>::iterator> deadlineEntry;
  char error[CURL_ERROR_SIZE] = {};

  // "<op> \"<url>\": <cause>" with the current URL.
  Error failure(std::string_view cause) const;
};

}  // namespace detail

struct Client::Loop final : EventLoop::Party {
  // On an EventLoop of its own, run by a thread of its own (which starts
  // with every signal blocked). `budget` is charged for the answers' text;
  // `ownBudget`, when set, is that budget, kept alive by the loops that
  // share it (one a Client made for them).
  //
  // `home`, for a worker, is the main loop's EventLoop, which outlives it:
  // the exchanges built on the home's thread go back there to be freed once
  // completed, with their completions (in one task a turn), so that the
  // memory the main thread allocates for a call returns to its own heap
  // rather than being freed across threads, where the threads contend for
  // the allocator's locks.
  //
  // `origin` (null when the base URL is refused) is the Client's, whose
  // parsed prefix the URL handles of the exchanges below it copy.
  Loop(detail::Proxies proxies, std::shared_ptr<const detail::Origin> origin, MemoryBudget& budget,
       std::shared_ptr<MemoryBudget> ownBudget, EventLoop* home = nullptr);
  // On `shared`, which its owner runs.
  Loop(detail::Proxies proxies, std::shared_ptr<const detail::Origin> origin, MemoryBudget& budget,
       std::shared_ptr<MemoryBudget> ownBudget, EventLoop& shared);
  // Exchanges still running complete with the cancellation error.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Destroys the loop. Where that cannot happen at once, the loop is handed
  // to an owner that destroys it once it is no longer in use: on its own
  // thread (when the last owner of the Client lets go in a completion), that
  // thread, once its run has ended; inside a turn of a shared loop, or from a
  // thread other than a shared loop's, a task posted to the shared loop.
  static void shutdown(std::unique_ptr<Loop> loop);

  // Hands an exchange to the loop; completes it at once with the cancellation
  // error when the loop is shutting down.
  void submit(std::unique_ptr<detail::Exchange> x);
  // Queues the cancellation of the exchange with this id (ignored when it has
  // completed already).
  void cancel(std::uint64_t id);

  bool onLoopThread() const { return events_->onLoopThread(); }
  // Exchanges submitted and not yet completed (any thread; a moment's view).
  std::size_t inFlight() const { return inFlight_.load(std::memory_order_relaxed); }

  // From the body callback, before a piece of n bytes is taken: whether the
  // transfer must wait for room in the budget (it is then paused). A large
  // body is let in once the budget holds room for all its text.
  bool holdBack(detail::Exchange* x, std::size_t n);

  // EventLoop::Party
  void ready(int fd, std::uint32_t events) override;
  std::optional<EventLoop::Clock::time_point> deadline() override;
  void turn() override;

 private:
  struct Op {
    std::unique_ptr<detail::Exchange> add;  // a new exchange, or
    std::uint64_t cancel = 0;               // the id of one to cancel
  };

  bool setUp();  // the multi handle; false (and stopping) when it cannot be made
  void run();
  void queue(Op op);
  void drain();
  static int onSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  // libcurl opens and closes its connections' sockets through these, so the
  // loop knows which descriptors it may keep in the epoll set between
  // exchanges (EventLoop::keep).
  static curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* clientp, curl_socket_t s);
  static int onTimer(CURLM* multi, long timeoutMs, void* userp);
  void start(std::unique_ptr<detail::Exchange> x);
  void cancelNow(std::uint64_t id);
  void collect();
  void transferDone(detail::Exchange* x, CURLcode rc);
  void follow(detail::Exchange* x, long status, std::string_view location);
  void attach(detail::Exchange* x);
  bool configure(detail::Exchange* x);
  void detach(detail::Exchange* x);
  void finish(detail::Exchange* x, Result<Response> r);
  void resumePaused();
  void expire();  // fails the exchanges whose time is up
  void watchDeadline(detail::Exchange* x);
  void unwatchDeadline(detail::Exchange* x);
  void sendHome();
  // A pooled handle for x (easy and easyProxy), or a new one; and back.
  void takeEasy(detail::Exchange* x);
  void releaseEasy(detail::Exchange* x);
  detail::EasyHandle newEasy();  // with the options every transfer shares; null when refused
  std::shared_ptr<const detail::HeaderList> headersFor(const std::string& contentType, bool keep,
                                                       const std::string& authorization);

  const detail::Proxies proxies_;
  const std::shared_ptr<const detail::Origin> origin_;
  std::shared_ptr<MemoryBudget> ownBudget_;  // without a shared one; the loop may outlive the Client
  MemoryBudget& budget_;
  std::uint64_t budgetListener_ = 0;
  std::unique_ptr<EventLoop> own_;  // the EventLoop of a loop with a thread of its own
  EventLoop* events_;               // own_, or the shared one
  detail::MultiHandle multi_;

  std::mutex mu_;
  std::vector<Op> ops_;                // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  std::uint64_t nextId_ = 0;           // guarded by mu_
  std::atomic<bool> queued_{false};    // ops_ is not empty
  std::atomic<bool> roomMade_{false};  // the budget has room again: resume paused transfers
  std::atomic<std::size_t> inFlight_{0};

  // Loop thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<detail::Exchange>> active_;
  struct PooledEasy {
    detail::EasyHandle easy;
    const std::string* proxy;  // as Exchange::easyProxy
  };
  std::vector<PooledEasy> free_;
  // By descriptor: the connection sockets libcurl opened through this loop
  // and has not closed yet.
  std::vector<bool> connections_;
  // URL handles of finished exchanges below the origin, for the next ones.
  std::vector<detail::UrlHandle> spareUrls_;
  // The header lists in use, by content type and authorization line.
  std::unordered_map<std::string, std::shared_ptr<const detail::HeaderList>> headerLists_;
  std::string headerKey_;             // the key looked up last; kept for its room
  std::vector<Op> taken_;             // the operations a turn takes from ops_; kept for its room
  std::deque<std::uint64_t> paused_;  // ids of transfers paused for the budget, oldest first
  // The exchanges paused for the budget now (paused_ may hold ids of ones
  // gone since), written by the loop thread, read by the metrics' scrape.
  std::atomic<std::size_t> pausedNow_{0};
  metrics::Registry::Reader pausedReader_;  // declared after pausedNow_: removed before it goes
  EventLoop* const home_ = nullptr;
  std::vector<std::unique_ptr<detail::Exchange>> homeward_;  // finished in this turn, to be freed at home
  // The time limits of the exchanges that are not waiting for the budget.
  std::multimap<std::chrono::steady_clock::time_point, std::uint64_t> deadlines_;
  std::optional<std::chrono::steady_clock::time_point> timer_;  // libcurl's next timeout
  bool stopped_ = false;                                        // a turn has seen stopping_
  // With a thread of its own: where that thread keeps the loop handed to it
  // by a shutdown() on that thread (a local of the thread's function).
  std::unique_ptr<Loop>* retired_ = nullptr;

  std::thread thread_;  // only with an EventLoop of its own
};

}  // namespace dorivane::client
