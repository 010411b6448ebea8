// The event loop of a Client: libcurl's multi interface in its event-driven
// form (curl_multi_socket_action), as a party of an EventLoop.
//
// The sockets libcurl asks to watch are watched in the EventLoop's epoll set;
// their events go to curl_multi_socket_action. After each wait, the turn takes
// the queued operations (new exchanges, cancellations) under the mutex, starts
// and cancels transfers, runs libcurl's timer when due, and completes the
// finished transfers. Unlike curl_multi_perform/curl_multi_poll, which visit
// every transfer on each turn, this costs per event, not per transfer in
// flight, which is what keeps hundreds of concurrent exchanges cheap.
//
// Redirects are followed here rather than by libcurl, so that the method and
// body rules per status, the ten-redirect limit, the "Authorization" host
// rule and the one overall deadline across all hops are this code's own. Easy
// handles are reused from a free list, keeping the options all transfers
// share; connections stay in the multi handle's cache and are reused across
// exchanges.
#include "client/loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>

namespace dorivane::client {
namespace detail {
namespace {

constexpr long kMaxConnections = 512;
constexpr std::size_t kStartsPerTurn = 16;
constexpr std::size_t kMaxFreeHandles = 256;
constexpr std::size_t kMaxHeaderLists = 64;
// libcurl's default receive buffer is 16 KiB; 128 KiB takes an 8 MiB body in
// far fewer reads and callbacks (about twice the throughput on loopback).
constexpr long kReceiveBuffer = long{128} * 1024;
constexpr int kMaxRedirects = 10;
constexpr const char* kUserAgent = "dorivane-mcp";
constexpr const char* kUserAgentLine = "User-Agent: dorivane-mcp";
constexpr const char* kCanceled = "context canceled";
constexpr const char* kTimeoutAwaitingHeaders =
    "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
constexpr const char* kTimeoutReadingBody =
    "context deadline exceeded (Client.Timeout or context cancellation while reading body)";

// What a redirect status means for the next hop: the statuses that are
// followed, and whether the request is repeated as it was or as a GET
// without body.
enum class Redirect { None, AsGet, AsIs };

Redirect redirectOf(long status) {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return Redirect::AsGet;
    case 307:
    case 308:
      return Redirect::AsIs;
    default:
      return Redirect::None;
  }
}

bool isRedirect(long status) { return redirectOf(status) != Redirect::None; }

std::size_t takeBody(Exchange* x, const char* data, std::size_t n);

// Receives the (decoded) body, into `received` or the exchange's sink.
// Past kMaxBody bytes it keeps what fits and refuses the rest, which stops
// the transfer; transferDone() treats that stop as success.
std::size_t onBody(char* data, std::size_t, std::size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  if (!x->sized) {
    x->sized = true;
    curl_off_t length = -1;
    if (curl().getinfo<CURLINFO_CONTENT_LENGTH_DOWNLOAD_T>(x->easy.get(), &length) != CURLE_OK) length = -1;
    x->length = length;
    curl().getinfo<CURLINFO_RESPONSE_CODE>(x->easy.get(), &x->status);
    // A redirect's body is dropped when the redirect is followed: it is not
    // the sink's.
    x->toSink = x->sink && !isRedirect(x->status);
  }
  // The same piece comes again when the transfer goes on.
  if (x->loop->holdBack(x, n)) return CURL_WRITEFUNC_PAUSE;
  try {
    return takeBody(x, data, n);
  } catch (const std::bad_alloc&) {
    // Nothing may unwind through libcurl: the exchange fails instead.
    x->sourceError = "out of memory for the answer";
    return 0;
  }
}

std::size_t takeBody(Exchange* x, const char* data, std::size_t n) {
  if (!x->begun) {
    // Only now: what it reserves for the body must not be taken while the
    // transfer waits for room.
    x->begun = true;
    if (x->toSink)
      x->sink->begin(static_cast<int>(x->status), x->length);
    else if (x->length > 0)
      x->received.reserve(static_cast<std::size_t>(std::min<long long>(x->length, kMaxBody)));
  }
  const std::size_t room = kMaxBody - x->taken;
  const std::size_t take = std::min(n, room);
  if (x->toSink)
    x->sink->write(std::string_view(data, take));
  else
    x->received.append(data, take);
  // A small body is charged for what it holds; a large one holds its room.
  const std::size_t held = x->toSink ? x->sink->held() : x->received.size();
  if (held > x->charge.bytes()) x->charge.resize(held);
  x->taken += take;
  if (n > room) {
    x->truncated = true;
    return 0;
  }
  return n;
}

// Hands libcurl the next bytes of a body read as it is sent. The body's
// size went out as its Content-Length, so it ends there: a source that fails
// or gives nothing before then aborts the transfer, and transferDone() names
// the source's reason.
std::size_t onSend(char* buffer, std::size_t size, std::size_t n, void* userdata) {
  auto* x = static_cast<Exchange*>(userdata);
  const std::uint64_t total = x->source->size();
  if (x->sent >= total || size * n == 0) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, total - x->sent));
  Result<std::size_t> got = 0;
  try {
    got = x->source->read(x->sent, buffer, want);
  } catch (const std::bad_alloc&) {
    // Nothing may unwind through libcurl: the exchange fails instead.
    x->sourceError = "out of memory";
    return CURL_READFUNC_ABORT;
  }
  if (!got || *got == 0 || *got > want) {
    x->sourceError = got ? "the request body ended before its announced size" : std::move(got.error().message);
    return CURL_READFUNC_ABORT;
  }
  x->sent += *got;
  return *got;
}

// Takes such a body back to where libcurl sends it from again.
int onRewind(void* userdata, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(userdata);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > x->source->size())
    return CURL_SEEKFUNC_FAIL;
  x->sent = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// The "Accept-Encoding" line libcurl sends when CURLOPT_ACCEPT_ENCODING is ""
// (every encoding it can decode, in its order); empty when it decodes none,
// and then libcurl's own line is left in place. The line and the user agent
// go in the header lists, which libcurl sends as they are: lines it makes
// itself it formats anew, character by character, for every transfer.
const std::string& acceptEncodingLine() {
  static const std::string line = [] {
    const curl_version_info_data* v = curl().version_info(CURLVERSION_NOW);
    const int features = v != nullptr ? v->features : 0;
    std::string codings;
    auto add = [&codings](const char* c) {
      if (!codings.empty()) codings += ", ";
      codings += c;
    };
    if (features & CURL_VERSION_LIBZ) {
      add("deflate");
      add("gzip");
    }
    if (features & CURL_VERSION_BROTLI) add("br");
    if (features & CURL_VERSION_ZSTD) add("zstd");
    return codings.empty() ? codings : "Accept-Encoding: " + codings;
  }();
  return line;
}

}  // namespace

void CancelExchange::operator()() const noexcept { loop->cancel(id); }

Error Exchange::failure(std::string_view cause) const {
  std::string msg = op;
  msg += ' ';
  msg += quotedURL(target.text);
  msg += ": ";
  msg += cause;
  return Error(std::move(msg));
}

}  // namespace detail

using detail::curl;
using detail::EasyHandle;
using detail::Exchange;
using detail::UrlHandle;

Client::Loop::Loop(detail::Proxies proxies, std::shared_ptr<const detail::Origin> origin, MemoryBudget& budget,
                   std::shared_ptr<MemoryBudget> ownBudget, EventLoop* home)
    : proxies_(std::move(proxies)),
      origin_(std::move(origin)),
      ownBudget_(std::move(ownBudget)),
      budget_(budget),
      home_(home) {
  own_ = std::make_unique<EventLoop>();
  events_ = own_.get();
  if (setUp()) {
    events_->join(this);
    // Signals belong to the program's own watcher: the thread starts with
    // every one blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] {
      // Owns the loop once a shutdown() on this thread has handed it over;
      // it is destroyed here, after the last turn, and `this` is not touched
      // again.
      std::unique_ptr<Loop> retired;
      retired_ = &retired;
      run();
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

Client::Loop::Loop(detail::Proxies proxies, std::shared_ptr<const detail::Origin> origin, MemoryBudget& budget,
                   std::shared_ptr<MemoryBudget> ownBudget, EventLoop& shared)
    : proxies_(std::move(proxies)),
      origin_(std::move(origin)),
      ownBudget_(std::move(ownBudget)),
      budget_(budget),
      events_(&shared) {
  if (!setUp()) return;
  // Joining is for the loop thread; from another one it waits for the loop's
  // next turn, and so do the operations queued meanwhile.
  if (events_->onLoopThread())
    events_->join(this);
  else
    events_->post([this] { events_->join(this); });
}

bool Client::Loop::setUp() {
  if (metrics::Registry* m = metrics::active())
    pausedReader_ = m->gauge(metrics::Gauge::PausedTransfers,
                             [this] { return static_cast<double>(pausedNow_.load(std::memory_order_relaxed)); });
  // The client loads libcurl before making a loop; without it every exchange
  // fails at once.
  if (detail::loadCurl() != nullptr && events_->ok()) multi_.reset(curl().multi_init());
  if (!multi_) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    return false;
  }
  curl().setopt<CURLMOPT_MAXCONNECTS>(multi_.get(), detail::kMaxConnections);
  curl().setopt<CURLMOPT_SOCKETFUNCTION>(multi_.get(), &Loop::onSocket);
  curl().setopt<CURLMOPT_SOCKETDATA>(multi_.get(), this);
  curl().setopt<CURLMOPT_TIMERFUNCTION>(multi_.get(), &Loop::onTimer);
  curl().setopt<CURLMOPT_TIMERDATA>(multi_.get(), this);
  // Room made by a release on any thread resumes the paused transfers on
  // the loop's next turn.
  budgetListener_ = budget_.addListener([this] {
    roomMade_.store(true, std::memory_order_release);
    if (!onLoopThread()) events_->wake();
  });
  return true;
}

Client::Loop::~Loop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed by its own thread, which has run its last turn and drained
    // every exchange; the thread ends right after.
    thread_.detach();
  } else if (thread_.joinable()) {
    events_->wake();
    thread_.join();  // run() has drained every exchange
  } else if (multi_) {
    turn();  // settles what is queued: new exchanges complete with the cancellation error
    drain();
  }
  if (budgetListener_ != 0) budget_.removeListener(budgetListener_);
  free_.clear();
  spareUrls_.clear();
  multi_.reset();
  if (!own_) events_->leave(this);
}

int Client::Loop::onSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
  auto* loop = static_cast<Loop*>(userp);
  if (what == CURL_POLL_REMOVE) {
    // A connection's socket is forgotten before it is closed (onCloseSocket):
    // kept in the set, the next exchange on the connection watches it again
    // without a system call. Others (a resolver's, say) libcurl closes
    // without telling: their number may be another descriptor's next time.
    const auto at = static_cast<std::size_t>(s);
    if (at < loop->connections_.size() && loop->connections_[at])
      loop->events_->keep(s);
    else
      loop->events_->unwatch(s);
    return 0;
  }
  std::uint32_t events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EPOLLOUT;
  loop->events_->watch(s, events, loop);
  // socketp marks a socket libcurl has been told about; it forgets it when the
  // socket goes.
  if (socketp == nullptr) curl().multi_assign(loop->multi_.get(), s, loop);
  return 0;
}

curl_socket_t Client::Loop::onOpenSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* loop = static_cast<Loop*>(clientp);
  const int s = ::socket(address->family, address->socktype, address->protocol);
  if (s < 0) return CURL_SOCKET_BAD;
  // A new descriptor: whatever the loop knew of its number was another's.
  loop->events_->forget(s);
  const auto at = static_cast<std::size_t>(s);
  if (at >= loop->connections_.size()) loop->connections_.resize(at + 1);
  loop->connections_[at] = true;
  return s;
}

int Client::Loop::onCloseSocket(void* clientp, curl_socket_t s) {
  auto* loop = static_cast<Loop*>(clientp);
  const auto at = static_cast<std::size_t>(s);
  if (at < loop->connections_.size()) loop->connections_[at] = false;
  loop->events_->forget(s);
  return ::close(s);
}

int Client::Loop::onTimer(CURLM*, long timeoutMs, void* userp) {
  auto* loop = static_cast<Loop*>(userp);
  if (timeoutMs < 0)
    loop->timer_.reset();
  else
    loop->timer_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

void Client::Loop::shutdown(std::unique_ptr<Loop> loop) {
  if (!loop) return;
  if (loop->own_) {
    if (!loop->onLoopThread()) return;  // the unique_ptr joins and destroys it
    // On the loop thread, inside a turn: mark the stop and hand the loop to
    // the thread's function, which destroys it once run() has returned.
    {
      std::lock_guard lock(loop->mu_);
      loop->stopping_ = true;
    }
    std::unique_ptr<Loop>* owner = loop->retired_;
    *owner = std::move(loop);
    return;
  }
  EventLoop& events = *loop->events_;
  if (events.onLoopThread() && !events.turning()) return;  // destroyed here, at once
  // Inside a turn the loop may still be in use further up the stack; from
  // another thread it is not ours to touch. A task of the shared EventLoop
  // owns it from now on and destroys it at the start of the next turn (or
  // when the EventLoop itself goes).
  {
    std::lock_guard lock(loop->mu_);
    loop->stopping_ = true;
  }
  events.post([owned = std::move(loop)]() mutable { owned.reset(); });
}

void Client::Loop::queue(Op op) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // One wake-up per batch: a non-empty queue means one is pending already.
    first = ops_.empty();
    ops_.push_back(std::move(op));
    queued_.store(true, std::memory_order_release);
  }
  // The loop thread takes the queue in this turn or the next, before it waits.
  if (first && !onLoopThread()) events_->wake();
}

void Client::Loop::submit(std::unique_ptr<Exchange> x) {
  x->homeward = home_ != nullptr && home_->onLoopThread();
  {
    std::lock_guard lock(mu_);
    if (!stopping_) x->id = ++nextId_;
  }
  if (x->id != 0) {
    inFlight_.fetch_add(1, std::memory_order_relaxed);
    queue(Op{std::move(x), 0});
    return;
  }
  Completion done = std::move(x->done);
  Error e = x->failure(detail::kCanceled);
  x.reset();
  done(std::unexpected(std::move(e)));
}

void Client::Loop::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // the shutdown cancels every exchange anyway
  }
  queue(Op{nullptr, id});
}

void Client::Loop::run() {
  events_->bind();
  while (!stopped_) events_->runOnce();
  drain();
}

void Client::Loop::drain() {
  // Shutdown: whatever still runs completes with the cancellation error.
  while (!active_.empty()) {
    Exchange* x = active_.begin()->second.get();
    detach(x);
    finish(x, std::unexpected(x->failure(detail::kCanceled)));
  }
}

void Client::Loop::ready(int fd, std::uint32_t e) {
  int flags = 0;
  if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) flags |= CURL_CSELECT_IN;
  if (e & EPOLLOUT) flags |= CURL_CSELECT_OUT;
  if (e & EPOLLERR) flags |= CURL_CSELECT_ERR;
  int running = 0;
  curl().multi_socket_action(multi_.get(), fd, flags, &running);
}

std::optional<EventLoop::Clock::time_point> Client::Loop::deadline() {
  if (queued_.load(std::memory_order_acquire) || roomMade_.load(std::memory_order_acquire))
    return EventLoop::Clock::now();
  if (!deadlines_.empty() && (!timer_ || deadlines_.begin()->first < *timer_)) return deadlines_.begin()->first;
  return timer_;
}

void Client::Loop::turn() {
  std::vector<Op>& ops = taken_;  // empty, with the room of an earlier turn
  bool stopping = false;
  {
    std::lock_guard lock(mu_);
    ops.swap(ops_);
    queued_.store(false, std::memory_order_release);
    stopping = stopping_;
  }
  std::size_t next = 0, started = 0;
  for (; next < ops.size(); ++next) {
    Op& op = ops[next];
    // Starting a transfer can mean opening a connection; a turn starts only
    // so many, so that the loop's other work (the session's input) is not
    // kept waiting behind hundreds of them. The rest wait for the next turn,
    // which comes at once.
    if (op.add && !stopping && started == detail::kStartsPerTurn) break;
    if (op.add && !stopping) ++started;
    if (op.add) {
      if (stopping) {
        Exchange* x = op.add.get();
        active_.emplace(x->id, std::move(op.add));
        finish(x, std::unexpected(x->failure(detail::kCanceled)));
      } else {
        start(std::move(op.add));
      }
    } else if (!stopping) {
      cancelNow(op.cancel);
    }
  }
  if (next < ops.size()) {
    std::lock_guard lock(mu_);
    ops_.insert(ops_.begin(), std::make_move_iterator(ops.begin() + static_cast<std::ptrdiff_t>(next)),
                std::make_move_iterator(ops.end()));
    queued_.store(true, std::memory_order_release);
  }
  ops.clear();
  if (stopping) {
    stopped_ = true;
    return;
  }
  if (roomMade_.exchange(false, std::memory_order_acq_rel)) resumePaused();
  expire();
  // A transfer added just now (or resumed) asks for a timeout of 0: it is
  // sent in this same turn rather than after one more wait.
  if (timer_ && std::chrono::steady_clock::now() >= *timer_) {
    timer_.reset();
    int running = 0;
    curl().multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
  }
  collect();
}

void Client::Loop::start(std::unique_ptr<Exchange> owned) {
  Exchange* x = owned.get();
  x->loop = this;
  x->charge = MemoryBudget::Charge(&budget_);
  if (metrics::active() != nullptr) x->startedAt = std::chrono::steady_clock::now();
  watchDeadline(x);
  active_.emplace(x->id, std::move(owned));
  if (x->stop.stop_possible()) {
    // Registered here, on the loop thread, so that a cancellation can never
    // overtake the exchange it names. A token stopped meanwhile runs the
    // callback inline; the check below then settles it at once.
    x->onStop.emplace(x->stop, detail::CancelExchange{this, x->id});
    if (x->stop.stop_requested()) {
      finish(x, std::unexpected(x->failure(detail::kCanceled)));
      return;
    }
  }
  attach(x);
}

void Client::Loop::cancelNow(std::uint64_t id) {
  const auto it = active_.find(id);
  if (it == active_.end()) return;
  Exchange* x = it->second.get();
  detach(x);
  finish(x, std::unexpected(x->failure(detail::kCanceled)));
}

void Client::Loop::collect() {
  int left = 0;
  while (CURLMsg* msg = curl().multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Copy out before the handle is removed: that invalidates msg.
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    void* x = nullptr;
    curl().getinfo<CURLINFO_PRIVATE>(easy, &x);
    if (x != nullptr) transferDone(static_cast<Exchange*>(x), rc);
  }
}

void Client::Loop::transferDone(Exchange* x, CURLcode rc) {
  detach(x);
  // Only a transfer that ended cleanly leaves its handle fit for another: one
  // that failed (or was stopped at the body cap) can keep state that makes
  // its next set-up fail.
  x->reusable = rc == CURLE_OK;
  if (rc == CURLE_WRITE_ERROR && x->truncated) rc = CURLE_OK;  // the body cap, not a failure
  long status = 0;
  curl().getinfo<CURLINFO_RESPONSE_CODE>(x->easy.get(), &status);
  if (rc != CURLE_OK) {
    std::string cause;
    if ((rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_WRITE_ERROR) && !x->sourceError.empty())
      cause = std::move(x->sourceError);
    else if (rc == CURLE_OPERATION_TIMEDOUT)
      cause = status > 0 ? detail::kTimeoutReadingBody : detail::kTimeoutAwaitingHeaders;
    else if (x->error[0] != '\0')
      cause = x->error;
    else
      cause = curl().easy_strerror(rc);
    finish(x, std::unexpected(x->failure(cause)));
    return;
  }
  if (detail::isRedirect(status)) {
    curl_header* location = nullptr;
    if (curl().easy_header(x->easy.get(), "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
        location != nullptr && location->value != nullptr && location->value[0] != '\0') {
      follow(x, status, location->value);
      return;
    }
  }
  if (x->sink && !x->toSink) {
    // No body at all, or the body of a redirect that is not followed.
    x->sink->begin(static_cast<int>(status), static_cast<long long>(x->received.size()));
    if (!x->received.empty()) x->sink->write(x->received);
    x->received.clear();
  }
  if (x->sink) x->sink->end();
  finish(x, Response{static_cast<int>(status), std::move(x->received)});
}

void Client::Loop::follow(Exchange* x, long status, std::string_view location) {
  auto next = detail::resolveRedirect(x->op, x->target, location);
  if (!next) {
    finish(x, std::unexpected(std::move(next.error())));
    return;
  }
  if (x->redirects >= detail::kMaxRedirects) {
    // Named after the Location that would have been the next hop.
    std::string msg = x->op + " " + detail::quotedURL(location) + ": stopped after " +
                      std::to_string(detail::kMaxRedirects) + " redirects";
    finish(x, std::unexpected(Error(std::move(msg))));
    return;
  }
  if (detail::redirectOf(status) == detail::Redirect::AsGet) {
    // Repeated without body; a method other than GET and HEAD becomes GET.
    if (x->method != "GET" && x->method != "HEAD") x->method = "GET";
    x->body.clear();
    x->source.reset();
    x->contentType.clear();
  }
  // Once the chain leaves the host (and its subdomains), the key stays behind
  // for every later hop.
  if (!detail::isDomainOrSubdomain(next->host, x->target.host)) x->authorization.clear();
  x->target = std::move(*next);
  ++x->redirects;
  if (x->hasDeadline && std::chrono::steady_clock::now() >= x->deadline) {
    finish(x, std::unexpected(x->failure(detail::kTimeoutAwaitingHeaders)));
    return;
  }
  attach(x);
}

void Client::Loop::attach(Exchange* x) {
  // A handle that has served before (a pooled one, or this exchange's own
  // for the next hop) keeps the options every transfer shares and is set up
  // for this one; should that fail, it is dropped and the set-up is made once
  // more on a fresh handle, never again on the same one.
  x->reusable = false;
  if (x->target.belowOrigin && !x->target.handle && origin_) {
    // The URL handle is made here, by the thread that runs the exchange,
    // rather than by the one that submitted it.
    UrlHandle spare;
    if (!spareUrls_.empty()) {
      spare = std::move(spareUrls_.back());
      spareUrls_.pop_back();
    }
    if (auto placed = detail::placeTarget(x->target, *origin_, std::move(spare)); !placed) {
      finish(x, std::unexpected(std::move(placed.error())));
      return;
    }
  }
  if (!x->easy) takeEasy(x);
  bool ready = x->easy && configure(x);
  if (!ready) {
    x->easy = newEasy();
    x->easyProxy = nullptr;
    if (!x->easy) {
      finish(x, std::unexpected(x->failure("cannot create a transfer handle")));
      return;
    }
    if (!configure(x)) {
      finish(x, std::unexpected(x->failure("cannot set up the request")));
      return;
    }
  }
  if (const CURLMcode rc = curl().multi_add_handle(multi_.get(), x->easy.get()); rc != CURLM_OK) {
    finish(x, std::unexpected(x->failure(curl().multi_strerror(rc))));
    return;
  }
  x->attached = true;
}

EasyHandle Client::Loop::newEasy() {
  EasyHandle h(curl().easy_init());
  if (!h) return h;
  // The options that are the same for every transfer, set once per handle.
  CURL* e = h.get();
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl().setopt<CURLOPT_NOSIGNAL>(e, 1L));
  set(curl().setopt<CURLOPT_WRITEFUNCTION>(e, &detail::onBody));
  // Asked only for a body read as it is sent (configure() points them at
  // its exchange); with CURLOPT_POSTFIELDS set or no body, libcurl never
  // calls them.
  set(curl().setopt<CURLOPT_READFUNCTION>(e, &detail::onSend));
  set(curl().setopt<CURLOPT_SEEKFUNCTION>(e, &detail::onRewind));
  // A handle serves only the loop that made it (its pool is this loop's).
  set(curl().setopt<CURLOPT_OPENSOCKETFUNCTION>(e, &Loop::onOpenSocket));
  set(curl().setopt<CURLOPT_OPENSOCKETDATA>(e, static_cast<void*>(this)));
  set(curl().setopt<CURLOPT_CLOSESOCKETFUNCTION>(e, &Loop::onCloseSocket));
  set(curl().setopt<CURLOPT_CLOSESOCKETDATA>(e, static_cast<void*>(this)));
  set(curl().setopt<CURLOPT_PROTOCOLS_STR>(e, "http,https"));
  set(curl().setopt<CURLOPT_FOLLOWLOCATION>(e, 0L));
  set(curl().setopt<CURLOPT_PATH_AS_IS>(e, 1L));
  set(curl().setopt<CURLOPT_ACCEPT_ENCODING>(e, ""));  // every encoding libcurl can decode
  set(curl().setopt<CURLOPT_BUFFERSIZE>(e, detail::kReceiveBuffer));
  // No time limit of libcurl's: the loop keeps the exchange's (see expire()),
  // which does not count the time a transfer waits for the budget.
  set(curl().setopt<CURLOPT_TIMEOUT_MS>(e, 0L));
  if (rc != CURLE_OK) h.reset();
  return h;
}

bool Client::Loop::configure(Exchange* x) {
  CURL* e = x->easy.get();
  x->received.clear();
  x->taken = 0;
  x->sized = false;
  x->begun = false;
  x->status = 0;
  x->toSink = false;
  x->truncated = false;
  x->length = -1;
  x->paused = false;
  x->admitted = false;
  x->charge.resize(0);
  x->error[0] = '\0';

  x->headers = headersFor(x->contentType, !x->requestKey, x->authorization);
  if (!x->headers) return false;

  // Every option of this transfer is set, whatever the handle's last one
  // set, and the first refusal decides.
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl().setopt<CURLOPT_CURLU>(e, x->target.handle.get()));
  set(curl().setopt<CURLOPT_PRIVATE>(e, x));
  set(curl().setopt<CURLOPT_ERRORBUFFER>(e, x->error));
  set(curl().setopt<CURLOPT_WRITEDATA>(e, x));
  curl_slist* headers = x->headers->get();
  if (!x->requestIdLine.empty()) {
    x->requestIdNode.data = x->requestIdLine.data();
    x->requestIdNode.next = headers;
    headers = &x->requestIdNode;
  }
  set(curl().setopt<CURLOPT_HTTPHEADER>(e, headers));
  // Set explicitly, even when empty: libcurl would otherwise read the proxy
  // variables itself, with rules of its own.
  // The no-proxy list likewise (empty: no exceptions), which also spares
  // libcurl two environment lookups per transfer. A handle keeps them from
  // its last transfer, which had the same proxy more often than not.
  const std::string& proxy = proxies_.forTarget(x->target);
  if (x->easyProxy != &proxy) {
    set(curl().setopt<CURLOPT_PROXY>(e, proxy.c_str()));
    set(curl().setopt<CURLOPT_NOPROXY>(e, proxy.empty() ? "" : proxies_.noProxy.c_str()));
    // The user agent goes in the header list; libcurl's own option is for
    // the CONNECT request of a tunnel through a proxy, which does not get
    // that list.
    set(curl().setopt<CURLOPT_USERAGENT>(e, proxy.empty() ? nullptr : detail::kUserAgent));
    x->easyProxy = &proxy;
  }

  const std::string& m = x->method;
  const bool hasBody = m != "HEAD" && (x->source || !x->body.empty() || m == "POST" || m == "PUT" || m == "PATCH");
  if (hasBody && x->source) {
    // Read as it is sent, from its start in every hop; of known length too.
    x->sent = 0;
    x->sourceError.clear();
    set(curl().setopt<CURLOPT_NOBODY>(e, 0L));
    set(curl().setopt<CURLOPT_POSTFIELDS>(e, nullptr));
    set(curl().setopt<CURLOPT_POST>(e, 1L));
    set(curl().setopt<CURLOPT_POSTFIELDSIZE_LARGE>(e, static_cast<curl_off_t>(x->source->size())));
    set(curl().setopt<CURLOPT_READDATA>(e, static_cast<void*>(x)));
    set(curl().setopt<CURLOPT_SEEKDATA>(e, static_cast<void*>(x)));
    set(curl().setopt<CURLOPT_CUSTOMREQUEST>(e, m != "POST" ? m.c_str() : nullptr));
  } else if (hasBody) {
    // A body of known length, "Content-Length: 0" included.
    set(curl().setopt<CURLOPT_NOBODY>(e, 0L));
    set(curl().setopt<CURLOPT_POSTFIELDSIZE_LARGE>(e, static_cast<curl_off_t>(x->body.size())));
    set(curl().setopt<CURLOPT_POSTFIELDS>(e, x->body.data()));
    set(curl().setopt<CURLOPT_CUSTOMREQUEST>(e, m != "POST" ? m.c_str() : nullptr));
  } else {
    // No body: what an earlier transfer of the handle posted is forgotten.
    set(curl().setopt<CURLOPT_POSTFIELDSIZE_LARGE>(e, curl_off_t{-1}));
    set(curl().setopt<CURLOPT_POSTFIELDS>(e, nullptr));
    set(curl().setopt<CURLOPT_HTTPGET>(e, 1L));
    set(curl().setopt<CURLOPT_NOBODY>(e, m == "HEAD" ? 1L : 0L));
    set(curl().setopt<CURLOPT_CUSTOMREQUEST>(e, m != "GET" && m != "HEAD" ? m.c_str() : nullptr));
  }
  return rc == CURLE_OK;
}

std::shared_ptr<const detail::HeaderList> Client::Loop::headersFor(const std::string& contentType, bool keep,
                                                                   const std::string& authorization) {
  // Most exchanges send the same few headers: their lists are built once and
  // shared (an exchange keeps its own while libcurl may read it). A request's
  // own key (the pass-through mode) is not kept beyond its exchange, not
  // even in the key looked up: its list is built for it alone.
  std::string& key = headerKey_;
  if (keep) {
    key.assign(contentType);
    key += '\n';
    key += authorization;
    if (const auto it = headerLists_.find(key); it != headerLists_.end()) return it->second;
  }
  curl_slist* list = nullptr;
  auto add = [&list](const char* line) {
    curl_slist* grown = curl().slist_append(list, line);
    if (grown == nullptr) return false;
    list = grown;
    return true;
  };
  // "Name:" removes a header libcurl would add on its own: no Accept, no
  // Expect: 100-continue, and no form Content-Type for a body without one.
  bool ok = add("Accept:") && add("Expect:") && add(detail::kUserAgentLine);
  if (const std::string& accept = detail::acceptEncodingLine(); !accept.empty()) ok = ok && add(accept.c_str());
  if (contentType.empty())
    ok = ok && add("Content-Type:");
  else
    ok = ok && add(("Content-Type: " + contentType).c_str());
  if (!authorization.empty()) ok = ok && add(authorization.c_str());
  auto owned = std::make_shared<const detail::HeaderList>(list);
  if (!ok) return nullptr;
  if (!keep) return owned;
  if (headerLists_.size() >= detail::kMaxHeaderLists) headerLists_.clear();
  headerLists_.emplace(key, owned);
  return owned;
}

void Client::Loop::detach(Exchange* x) {
  if (!x->attached) return;
  curl().multi_remove_handle(multi_.get(), x->easy.get());
  x->attached = false;
}

void Client::Loop::finish(Exchange* x, Result<Response> r) {
  detach(x);
  unwatchDeadline(x);
  if (x->easy && x->reusable) releaseEasy(x);
  x->easy.reset();  // a handle that failed, or was stopped, is not reused
  // No handle points at the URL any more: one made from the origin serves
  // the next exchange below it.
  if (x->target.belowOrigin && x->target.handle && spareUrls_.size() < detail::kMaxFreeHandles)
    spareUrls_.push_back(std::move(x->target.handle));
  auto node = active_.extract(x->id);
  if (node) inFlight_.fetch_sub(1, std::memory_order_relaxed);
  if (x->paused) {
    x->paused = false;
    pausedNow_.store(pausedNow_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  }
  // Counted once the exchange is over, redirects included; one that never
  // started (cancelled or refused on submission) is not an exchange.
  if (metrics::Registry* m = metrics::active(); m != nullptr && node)
    m->exchange(r ? r->Status : 0, std::chrono::steady_clock::now() - x->startedAt);
  Completion done = std::move(x->done);
  // The text stays charged until the completion has handed it on (the
  // session charges it from then until it is written).
  MemoryBudget::Charge charge = std::move(x->charge);
  // Dropping the exchange unregisters its stop callback (waiting for one that
  // is running right now on another thread; that one only takes mu_, which is
  // not held here). One built on the home's thread goes there once completed,
  // with its completion and without what belongs to this loop, at the end of
  // this turn (outside one, when the loop drains, it is freed here).
  std::unique_ptr<Exchange> homeward;
  if (node && node.mapped()->homeward && events_->turning()) {
    x->onStop.reset();
    x->headers.reset();
    x->sink.reset();
    homeward = std::move(node.mapped());
  }
  node = {};
  if (!done) return;
  try {
    done(std::move(r));
  } catch (...) {
    // Completions must not throw; one that does must not end the loop for
    // every other exchange. Whatever it still owed is settled by dropping it
    // here: the owner of a request's answer, captured in it, answers the
    // request with an internal error when dropped unanswered (and not at all
    // when it has answered already).
    done = nullptr;
    return;
  }
  if (!homeward) return;
  homeward->done = std::move(done);
  if (homeward_.empty()) events_->beforeWaitOnce([this] { sendHome(); });
  homeward_.push_back(std::move(homeward));
}

bool Client::Loop::holdBack(Exchange* x, std::size_t n) {
  if (x->admitted) return false;
  // A small body goes through whatever the budget says, so that small
  // answers never wait behind large ones.
  if (x->taken + n <= kSmallBody && x->length <= static_cast<long long>(kSmallBody)) return false;
  if (!x->paused) {
    // A length the body has outgrown was the length of its encoded form (a
    // compressed answer decodes to many times its Content-Length): then only
    // the cap bounds it.
    const bool trusted = x->length >= 0 && x->taken + n <= static_cast<std::size_t>(x->length);
    const std::size_t body = trusted ? std::min(static_cast<std::size_t>(x->length), kMaxBody) : kMaxBody;
    const std::size_t text = x->toSink ? x->sink->textBound(body) : body;
    // Never more than the whole budget, which would never have room.
    x->need = std::min(std::max(text, x->charge.bytes()), budget_.limit());
    // In turn: those waiting already go first.
    if (paused_.empty() && x->charge.tryGrowTo(x->need)) {
      x->admitted = true;
      return false;
    }
    x->paused = true;
    pausedNow_.store(pausedNow_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    paused_.push_back(x->id);
    x->pausedAt = std::chrono::steady_clock::now();
    unwatchDeadline(x);
  }
  return true;
}

void Client::Loop::resumePaused() {
  // Oldest first, each once the budget has room for it.
  while (!paused_.empty()) {
    const auto it = active_.find(paused_.front());
    if (it == active_.end() || !it->second->paused) {  // completed or cancelled meanwhile
      paused_.pop_front();
      continue;
    }
    Exchange* x = it->second.get();
    if (!x->charge.tryGrowTo(x->need)) return;
    paused_.pop_front();
    x->paused = false;
    pausedNow_.store(pausedNow_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    x->admitted = true;
    x->deadline += std::chrono::steady_clock::now() - x->pausedAt;
    watchDeadline(x);
    curl().easy_pause(x->easy.get(), CURLPAUSE_CONT);
  }
}

void Client::Loop::watchDeadline(Exchange* x) {
  if (x->hasDeadline && !x->deadlineEntry) x->deadlineEntry = deadlines_.emplace(x->deadline, x->id);
}

void Client::Loop::unwatchDeadline(Exchange* x) {
  if (!x->deadlineEntry) return;
  deadlines_.erase(*x->deadlineEntry);
  x->deadlineEntry.reset();
}

void Client::Loop::expire() {
  const auto now = std::chrono::steady_clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const auto it = active_.find(deadlines_.begin()->second);
    if (it == active_.end()) {  // cannot happen: finish() takes the entry out
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    Exchange* x = it->second.get();
    unwatchDeadline(x);
    long status = 0;
    if (x->easy) curl().getinfo<CURLINFO_RESPONSE_CODE>(x->easy.get(), &status);
    detach(x);
    finish(x, std::unexpected(x->failure(status > 0 ? detail::kTimeoutReadingBody : detail::kTimeoutAwaitingHeaders)));
  }
}

void Client::Loop::sendHome() {
  if (homeward_.empty()) return;
  home_->post([done = std::move(homeward_)]() mutable { done.clear(); });
  homeward_.clear();  // moved from: made empty and usable again
}

void Client::Loop::takeEasy(Exchange* x) {
  if (free_.empty()) {
    x->easy = newEasy();
    x->easyProxy = nullptr;
    return;
  }
  x->easy = std::move(free_.back().easy);
  x->easyProxy = free_.back().proxy;
  free_.pop_back();
}

void Client::Loop::releaseEasy(Exchange* x) {
  EasyHandle e = std::move(x->easy);
  if (free_.size() >= detail::kMaxFreeHandles) return;  // e is cleaned up here
  // It keeps the options all transfers share and its proxy settings, and
  // the next transfer sets every one of its own; meanwhile it points at
  // nothing of the exchange that is gone (its error buffer, URL, header
  // list).
  CURL* h = e.get();
  curl().setopt<CURLOPT_ERRORBUFFER>(h, nullptr);
  curl().setopt<CURLOPT_PRIVATE>(h, nullptr);
  curl().setopt<CURLOPT_WRITEDATA>(h, nullptr);
  curl().setopt<CURLOPT_CURLU>(h, nullptr);
  curl().setopt<CURLOPT_HTTPHEADER>(h, nullptr);
  free_.push_back(PooledEasy{std::move(e), x->easyProxy});
}

}  // namespace dorivane::client
