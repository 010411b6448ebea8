// The API client: every HTTP exchange with the instance goes through here.
//
// One Client is built at start and shared, read-only, by every request. Its
// event loop drives its exchanges through libcurl's multi interface
// (event-driven, over epoll), so any number of exchanges run side by side
// without a thread each, and connections are kept and reused. That loop is
// either shared with the session (Options::loop: the server reads, sends and
// answers on one thread) or the Client's own, on a thread of its own; worker
// loops (Options::workerLoops), each on a thread of its own, take the
// exchanges beyond the first few in flight. Further shared loops
// (Options::siblings) each drive the exchanges asked for on their own
// thread, so that a server on several loops never hands an exchange to
// another thread and back. The client's part of it, and libcurl itself, start with the first exchange, so
// that a server that has not called the instance yet starts fast and stays
// small. Do/DoAnonymous only queue an exchange (waking the loop when called
// from another thread); the completion is called exactly once, on the loop
// thread (or on the caller's thread, before Do returns, when the request
// cannot even be started). Completions must be short: hand heavy work
// elsewhere.
//
// Cancellation: each exchange is bound to a std::stop_token. Requesting stop
// wakes the loop at once (an eventfd in its epoll set), which removes the
// transfer and completes it with the error "<Method> \"<url>\": context canceled".
//
// The API key travels only in the "Authorization" header; no error text, no
// log and no output ever contains it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/event_loop.h"
#include "support/memory_budget.h"

namespace dorivane::client {

// Query set: keys to the values added for them. std::map orders keys by byte.
using Query = std::map<std::string, std::vector<std::string>>;

struct Response {
  int Status = 0;
  std::string Body;  // at most kMaxBody bytes, unchanged
};

inline constexpr std::size_t kMaxBody = std::size_t{8} * 1024 * 1024;  // 8,388,608 bytes

// True outside 200..299.
bool Failed(const Response& r);
// "HTTP 204" for 204 or an empty trimmed body; the trimmed body for 2xx;
// "HTTP %d: %s" otherwise.
std::string Describe(const Response& r);
// The same text, taking the body over instead of copying it (an answer body
// can be 8 MiB).
std::string Describe(Response&& r);

// Takes an answer's body as it arrives, instead of it being gathered into
// Response::Body (which then stays empty). For one exchange: begin() once,
// before the first piece (or alone, for an empty body); write() for each
// piece, in order, at most kMaxBody bytes in all; end() once the body is
// complete (also when it was cut at kMaxBody), just before the completion
// gets its Response. When the exchange fails, end() does not come. Should a
// new answer ever begin (begin() again), the sink starts over. Called on the
// loop thread.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // contentLength: the announced size, or -1 when unknown.
  virtual void begin(int status, long long contentLength) = 0;
  virtual void write(std::string_view piece) = 0;
  virtual void end() = 0;
  // The bytes of text it holds now, and the most that a body of `bodyBytes`
  // can make it hold: what the memory budget for answers is charged for
  // while the body arrives.
  virtual std::size_t held() const { return 0; }
  virtual std::size_t textBound(std::size_t bodyBytes) const { return bodyBytes; }
};

// A sink that turns the body into Describe's text as it arrives and hands
// that text on in pieces: for any cut of the body into pieces, the pieces of
// text joined are exactly Describe(Response{status, body}). So a large body
// is never held twice. Each piece of text ends where a character of the body
// ends. What the text becomes is the derived sink's business.
class DescribedBody : public BodySink {
 public:
  void begin(int status, long long contentLength) final;
  void write(std::string_view piece) final;
  void end() final;
  int status() const { return status_; }

 protected:
  // The body's bytes so far; kMaxBody for a body cut at that size (or one
  // exactly that long).
  std::size_t bodyBytes() const { return bodyBytes_; }
  // A text starts (again, when a new answer starts over); sizeHint: about how
  // many bytes will follow, 0 when unknown.
  virtual void startText(std::size_t sizeHint) = 0;
  // The next piece of the text.
  virtual void text(std::string_view piece) = 0;
  // The text is complete.
  virtual void endText() = 0;

 private:
  void take(std::string_view piece);  // hands on a piece but for what its end may still change

  int status_ = 0;
  std::size_t bodyBytes_ = 0;
  bool started_ = false;  // a byte that is not white space has been seen
  std::string held_;      // bytes not yet handed on: white space at either end, a character cut off
};

// A request body read as it is sent rather than held whole in a string (an
// upload of a large file). Its size is fixed when the exchange starts and
// goes out as the Content-Length. read() is asked for the bytes in order from
// offset 0, and from 0 again whenever the body must be sent anew (a 307 or
// 308 redirect, a kept-alive connection found closed). Called on the loop
// thread, so a read must not wait long: a regular file's read is as far as
// it should go.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies up to n bytes of the body from offset on into out (offset < size(),
  // n > 0): how many, at least one; or an error, which ends the exchange
  // with its message as the cause.
  virtual Result<std::size_t> read(std::uint64_t offset, char* out, std::size_t n) = 0;
};

using Completion = std::move_only_function<void(Result<Response>)>;

namespace detail {
struct Proxies;
struct Origin;
}  // namespace detail

struct Options {
  std::chrono::milliseconds timeout{60000};  // overall limit per exchange
  // An event loop to share, run by its owner (the session): exchanges are then
  // driven and completed on that loop's thread. Without one, the Client runs
  // a loop on a thread of its own. A shared loop must outlive the Client.
  EventLoop* loop = nullptr;
  // The budget for answer text in memory, to share with the session that
  // writes the answers (see MemoryBudget): a body larger than kSmallBody
  // bytes is received only once the budget has room for the most text it
  // can make, and its transfer is paused until then. Without one, the Client
  // keeps a budget of its own, of the default size. A shared budget must
  // outlive the Client.
  MemoryBudget* budget = nullptr;
  // Event loops of their own (each on a thread of its own, with a multi
  // handle of its own) that take the exchanges beyond the first
  // kLocalExchanges in flight on the main loop, so that many exchanges at
  // once are not one thread's work. 0: the main loop takes every exchange.
  // Their completions run on their threads.
  std::size_t workerLoops = 0;
  // More event loops to share, each run by its owner on a thread of its own
  // (the HTTP mode's connection loops). An exchange asked for on one of
  // their threads is driven on that loop and completes there; one asked for
  // on any other thread goes to the main loop (or a worker) as above. Each
  // must outlive the Client.
  std::vector<EventLoop*> siblings{};
};

// Exchanges in flight on the main loop before new ones go to a worker loop:
// a call or a few at a time never pay a hand-over to another thread.
inline constexpr std::size_t kLocalExchanges = 8;
// The worker loops the program runs beside the main one (see the design
// notes for the figures behind the number).
inline constexpr std::size_t kWorkerLoops = 4;

// A body of at most this many bytes is never held back by the budget.
inline constexpr std::size_t kSmallBody = std::size_t{64} * 1024;

class Client {
 public:
  // Only NewClient makes one of these, so only NewClient builds a Client
  // (through std::make_shared, which needs a public constructor).
  class Passkey {
    Passkey() = default;
    friend std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey, Options options);
  };
  Client(Passkey, std::string baseURL, std::string apiKey, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Authenticated exchange (sends the key when it is not empty). With a
  // sink, the answer's body goes to it as it arrives. A non-empty `key` is
  // sent instead of the Client's own, for this exchange only. A non-empty
  // `requestId` goes out as the X-Request-Id header.
  void Do(std::stop_token stop, std::string_view method, std::string_view path, const Query* query, std::string body,
          std::string_view contentType, Completion done, std::shared_ptr<BodySink> sink = nullptr,
          std::string_view key = {}, std::string_view requestId = {}) const;
  // Do with a body read from `body` as it is sent (at most one copy of a
  // piece of it is held at a time); a null one sends an empty body.
  void DoStreamed(std::stop_token stop, std::string_view method, std::string_view path, const Query* query,
                  std::shared_ptr<BodySource> body, std::string_view contentType, Completion done,
                  std::shared_ptr<BodySink> sink = nullptr, std::string_view key = {},
                  std::string_view requestId = {}) const;
  // The same exchange, never with the key.
  void DoAnonymous(std::stop_token stop, std::string_view method, std::string_view path, const Query* query,
                   std::string body, std::string_view contentType, Completion done,
                   std::shared_ptr<BodySink> sink = nullptr, std::string_view requestId = {}) const;

  const std::string& baseURL() const { return baseURL_; }
  // The configured key, for the callers that keep it out of what they write.
  const std::string& apiKey() const { return apiKey_; }

  // Blocking convenience for tests and tools: waits for the completion. Never
  // on the loop thread; with a shared loop, only while its owner runs it.
  Result<Response> DoSync(std::stop_token stop, std::string_view method, std::string_view path,
                          const Query* query = nullptr, std::string body = {}, std::string_view contentType = {},
                          bool authenticate = true) const;

  struct Loop;  // the event loop, defined in client.cpp

 private:
  void send(std::stop_token stop, std::string_view method, std::string_view path, const Query* query, std::string body,
            std::string_view contentType, bool authenticate, Completion done, std::shared_ptr<BodySink> sink = nullptr,
            std::string_view key = {}, std::shared_ptr<BodySource> source = nullptr,
            std::string_view requestId = {}) const;

  // The loop of the first exchange onwards; null when libcurl cannot be loaded.
  Loop* loop() const;
  // The loop that takes the next exchange: the sibling loop of the calling
  // thread, if it runs one; else the main one while it has few in flight,
  // else the worker loop with the fewest.
  Loop* pick(Loop* main) const;

  std::string baseURL_;
  std::string apiKey_;
  Options options_;
  std::unique_ptr<const detail::Proxies> proxies_;  // the proxy settings read at start, for the loop
  mutable std::once_flag loopOnce_;
  mutable std::unique_ptr<Loop> loop_;
  mutable std::vector<std::unique_ptr<Loop>> workers_;   // made with loop_, never changed after
  mutable std::vector<std::unique_ptr<Loop>> siblings_;  // likewise, one per Options::siblings
  // The scheme and host of the base URL, made with loop_ (null when the base
  // URL is refused): exchanges below it are not asked for them again. The
  // loops keep it too, to make the URL handles of those exchanges.
  mutable std::shared_ptr<const detail::Origin> origin_;
};

// Removes every trailing "/" from baseURL and starts the client's loop.
std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey, Options options = {});

// Loads libcurl now rather than at the first exchange: fails, saying what is
// missing, when it cannot be loaded or is older than the client needs.
Result<void> loadLibrary();

}  // namespace dorivane::client
