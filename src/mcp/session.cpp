// One MCP session: reads messages, hands them to the method layer in arrival
// order, keeps the table of running requests, writes the answers.
//
// Threads. The thread that calls serve runs the event loop: it reads the
// input when the loop reports it readable and is the queue, calling
// Methods::accept for each message in turn. Method calls are asynchronous, so
// accept returns at once and the reader goes on; when accept says
// Mode::Ordered and the answer is still to come, reading pauses until it has
// come. An HTTP client sharing the loop sends and completes its exchanges on
// this same thread, so most answers arrive through Respond here; others come
// from whatever thread finished the work. Respond records the answer and posts
// it to the LineWriter, which writes a small answer at once when the pipe has
// room and hands anything else to its own thread, so no answering thread ever
// waits on standard output. The closing signal arrives through a stop callback
// on the signal watcher's thread and wakes the loop.
//
// Everything below that more than one thread touches (the running-request
// table, batch bookkeeping, the closing, pause and failure flags, the outcome)
// is guarded by Session::mu_. Stop sources are requested outside the lock: a
// stop callback may answer its request at once, which takes the lock again.
//
// Ending. Whatever ends the reading (end of input, bad input, a failed write,
// closing with nothing left running), running requests are cancelled, the
// loop runs until every one of them has answered, the writer writes what is
// queued, and serve returns the outcome of the first event that ended it.
#include "mcp/session.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "mcp/answer_once.h"
#include "mcp/dispatch.h"
#include "mcp/envelope.h"
#include "mcp/reader.h"
#include "mcp/running.h"
#include "mcp/session_writer.h"
#include "mcp/versions.h"
#include "support/broken_pipe.h"
#include "support/errno_text.h"
#include "text/quote.h"

namespace dorivane::mcp {

namespace {

// How long the session waits with nothing running before it gives the
// allocator's free memory back: long enough that a client calling in a loop
// never waits for it, short enough that the memory of a burst goes soon.
constexpr std::chrono::milliseconds kTrimAfterIdle{250};

// The answers of one batch, held back until the last one is in.
struct Batch {
  struct Slot {
    RequestId id;
    std::optional<Result<std::string>> answer;
    MemoryBudget::Charge charge;  // for the answer's text, until the batch is written
  };
  std::vector<Slot> slots;       // in request order; only requests that are answered
  std::size_t pending = 1;       // unanswered slots, plus one held while the batch is handed on
  std::vector<std::string> ids;  // keys of the batch's requests, held by the running-request table
};

class Session final : public std::enable_shared_from_this<Session>, public EventLoop::Party {
 public:
  Session(const Server& server, int inFd, int outFd, EventLoop& loop, MemoryBudget* budget)
      : methods_(server), loop_(loop), budget_(budget), inFd_(inFd), reader_(inFd), out_(outFd, [this](const Error& e) {
          writeFailed(e);
        }) {}

  Result<void> run(const std::stop_token& closing);

  // The input is readable (or has hung up).
  void ready(int, std::uint32_t) override {
    if (nextStep() == Next::Pause) {
      loop_.unwatch(inFd_);  // a hang-up is reported even to a paused watch
      return;
    }
    reader_.readable();
    readInput();
    // What was answered at once (ping, refusals) goes out now, ahead of the
    // work the rest of the turn does.
    out_.release();
  }
  // The answers of this turn go out together.
  void beforeWait() override { out_.release(); }
  // Once the session has been idle a while, the memory that a burst of calls
  // left free in the allocator's arenas goes back to the system.
  std::optional<EventLoop::Clock::time_point> deadline() override {
    const auto at = trimAt_.load(std::memory_order_relaxed);
    if (at == 0) return std::nullopt;
    return EventLoop::Clock::time_point(EventLoop::Clock::duration(at));
  }
  void turn() override {
    const auto at = trimAt_.load(std::memory_order_relaxed);
    if (at == 0 || EventLoop::Clock::now().time_since_epoch().count() < at) return;
    {
      std::lock_guard lk(mu_);
      // Set again by the end of the last request running now, if any.
      trimAt_.store(0, std::memory_order_relaxed);
      if (!running_.empty()) return;
    }
    malloc_trim(0);
  }

  // Records the answer of the request `key` and hands it to the writer (or to
  // its batch). Any thread.
  void answer(const std::string& key, const RequestId& id, const std::shared_ptr<Batch>& batch, std::size_t slot,
              Result<std::string> r);

  void notify(std::string message) {
    message += '\n';
    out_.post([m = std::move(message)](std::vector<std::string>& pieces) mutable { pieces.push_back(std::move(m)); });
  }

 private:
  enum class Next { Read, Pause, Stop };
  Next nextStep();
  void readInput();
  void endReading();
  void resume();
  Result<void> handle(FrameReader::Frame frame);
  Result<void> handleBatch(boost::json::array& items, const json::IdTexts& ids);
  void dispatch(Decoded d, const std::shared_ptr<Batch>& batch);
  void cancelNamed(const RequestId& id);
  void cancelWhere(bool (*pick)(std::string_view method));
  void beginClosing();
  void writeFailed(const Error& e);
  void wake();
  Notify notifier();

  // Under mu_.
  void post(const RequestId& id, Result<std::string> r);
  void finishSlot(const std::shared_ptr<Batch>& batch, std::size_t slot, Result<std::string> r);
  void writeBatch(const std::shared_ptr<Batch>& batch);

  Methods methods_;
  SessionState state_;
  EventLoop& loop_;
  MemoryBudget* budget_;  // null: answers are not charged
  const int inFd_;
  FrameReader reader_;    // loop thread only
  bool watched_ = false;  // the input is in the loop's epoll set (not so for regular files)

  std::mutex mu_;
  RunningRequests running_;  // requests handed on and not yet answered, ids of batches not yet written
  bool closing_ = false;
  bool writeFailed_ = false;
  bool ended_ = false;                 // reading has stopped: later events no longer change the outcome
  std::optional<std::string> paused_;  // reading waits for the answer to this Ordered request
  std::optional<Error> outcome_;
  // When the allocator's free memory is next given back (steady clock ticks;
  // 0: not due). Set under mu_ when the last running request ends.
  std::atomic<EventLoop::Clock::rep> trimAt_{0};

  LineWriter out_;  // last member: its thread stops before the rest is destroyed
};

// The Respond handed to the method layer for one request: its answer goes to
// the session (AnswerOnce answers a request dropped unanswered with an
// error, so that a request can never keep the session from ending).
struct SessionAnswer {
  std::shared_ptr<Session> s;
  std::string key;
  RequestId id;
  std::shared_ptr<Batch> batch;
  std::size_t slot = 0;
  void operator()(Result<std::string> r) { s->answer(key, id, batch, slot, std::move(r)); }
};
using Responder = AnswerOnce<SessionAnswer>;

Result<void> Session::run(const std::stop_token& closing) {
  loop_.bind();
  loop_.join(this);
  // Most answers are written on this thread; what it posts goes out before
  // the loop next waits.
  out_.setLoopThread(std::this_thread::get_id());
  // epoll refuses regular files and /dev/null; those never block a read, so
  // they are read on every turn instead.
  watched_ = loop_.watch(inFd_, EPOLLIN, this);
  {
    std::stop_callback onClose(closing, [this] { beginClosing(); });
    for (;;) {
      bool ended = false, idle = false, paused = false;
      {
        std::lock_guard lk(mu_);
        ended = ended_;
        idle = running_.empty();
        paused = paused_.has_value();
      }
      if (ended && idle) break;
      std::optional<EventLoop::Clock::time_point> limit;
      if (!ended && !watched_ && !paused) {
        reader_.readable();
        readInput();
        limit = EventLoop::Clock::now();  // read on at once
      } else if (!ended && nextStep() == Next::Stop) {
        endReading();
        continue;
      }
      loop_.runOnce(limit);
    }
  }
  loop_.leave(this);
  out_.finish();
  out_.setLoopThread({});
  std::lock_guard lk(mu_);
  if (outcome_) return std::unexpected(*outcome_);
  return {};
}

Session::Next Session::nextStep() {
  std::lock_guard lk(mu_);
  if (ended_ || writeFailed_ || (closing_ && running_.empty())) return Next::Stop;
  return paused_ ? Next::Pause : Next::Read;
}

void Session::readInput() {
  for (;;) {
    switch (nextStep()) {
      case Next::Pause:
        return;
      case Next::Stop:
        endReading();
        return;
      case Next::Read:
        break;
    }
    auto frame = reader_.next();
    if (!frame) {
      {
        std::lock_guard lk(mu_);
        if (!outcome_) outcome_ = frame.error();
      }
      endReading();
      return;
    }
    if (frame->event == FrameReader::Event::End) {
      endReading();
      return;
    }
    if (frame->event == FrameReader::Event::NeedInput) return;  // until the input is readable again
    if (auto r = handle(std::move(*frame)); !r) {
      {
        std::lock_guard lk(mu_);
        if (!outcome_) outcome_ = r.error();
      }
      endReading();
      return;
    }
  }
}

void Session::endReading() {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ended_ = true;
    paused_.reset();
  }
  if (watched_) loop_.unwatch(inFd_);
  watched_ = false;
  // Reading is over: nothing can be answered after this session, so every
  // request still running is cancelled; each still writes its answer.
  cancelWhere([](std::string_view) { return true; });
}

void Session::resume() {
  if (nextStep() != Next::Read) return;
  if (watched_) loop_.watch(inFd_, EPOLLIN, this);
  readInput();  // what is buffered already; then the loop reports new input
}

Result<void> Session::handle(FrameReader::Frame frame) {
  if (frame.value.is_array()) return handleBatch(frame.value.get_array(), frame.ids);
  auto d = decodeMessage(std::move(frame.value), &frame.ids);
  if (!d) return std::unexpected(d.error());
  if (!d->isResponse) dispatch(std::move(*d), nullptr);
  return {};
}

Result<void> Session::handleBatch(boost::json::array& items, const json::IdTexts& ids) {
  std::string version;
  {
    std::lock_guard lk(state_.mu);
    version = state_.negotiatedVersion;
  }
  if (auto refused = refuseBatch(version, items.size())) return std::unexpected(std::move(*refused));

  // The whole batch is checked before any of it is handed on.
  std::vector<Decoded> messages;
  messages.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto d = decodeMessage(std::move(items[i]), &ids, i);
    if (!d) return std::unexpected(d.error());
    if (!d->isResponse) messages.push_back(std::move(*d));
  }
  auto batch = std::make_shared<Batch>();
  std::vector<std::string_view> names;
  for (const auto& d : messages) {
    if (!d.message.hasId) continue;
    batch->ids.push_back(d.message.id.key());
    names.emplace_back(d.message.id.value);
  }
  {
    std::lock_guard lk(mu_);
    if (auto held = running_.holdBatch(batch->ids, names); !held) return held;
  }
  for (auto& m : messages) dispatch(std::move(m), batch);
  std::lock_guard lk(mu_);
  if (--batch->pending == 0) writeBatch(batch);
  return {};
}

void Session::dispatch(Decoded d, const std::shared_ptr<Batch>& batch) {
  Message& msg = d.message;
  if (!msg.hasId) {
    // Cancellation takes effect as soon as it is read; the method layer sees
    // the notification too, like every other.
    if (d.cancels) cancelNamed(*d.cancels);
    methods_.accept(state_, std::move(msg), RequestContext{}, notifier(), [](Result<std::string>) {});
    return;
  }

  std::string key = msg.id.key();
  RequestId id = msg.id;
  std::size_t slot = 0;
  std::stop_token token;
  {
    std::lock_guard lk(mu_);
    // A request reusing the id of one still running is neither run nor answered.
    if (running_.running(key)) return;
    if (batch) {
      slot = batch->slots.size();
      batch->slots.push_back({id, std::nullopt, {}});
      ++batch->pending;
    }
    if (closing_) {
      Error refused(codes::kServerClosing, "server is closing");
      if (batch)
        finishSlot(batch, slot, std::unexpected(std::move(refused)));
      else
        post(id, std::unexpected(std::move(refused)));
      return;
    }
    // Begun for sure: the id is not running (looked at above, under the lock).
    if (auto stop = running_.begin(key, msg.method)) token = stop->get_token();
  }

  RequestContext ctx;
  ctx.stop = std::move(token);
  const Mode mode = methods_.accept(state_, std::move(msg), std::move(ctx), notifier(),
                                    Responder(SessionAnswer{shared_from_this(), key, std::move(id), batch, slot}));
  if (mode == Mode::Ordered) {
    bool paused = false;
    {
      std::lock_guard lk(mu_);
      if (running_.running(key) && !ended_) {
        paused_ = key;
        paused = true;
      }
    }
    // Until the answer is in, the input is not even watched.
    if (paused && watched_) loop_.watch(inFd_, 0, this);
  }
}

void Session::answer(const std::string& key, const RequestId& id, const std::shared_ptr<Batch>& batch, std::size_t slot,
                     Result<std::string> r) {
  std::lock_guard lk(mu_);
  // The answer is queued before the entry goes, so that the writer has it
  // before the session can see nothing running and stop the writer.
  if (batch)
    finishSlot(batch, slot, std::move(r));
  else
    post(id, std::move(r));
  running_.finish(key);
  if (running_.empty())
    trimAt_.store((EventLoop::Clock::now() + kTrimAfterIdle).time_since_epoch().count(), std::memory_order_relaxed);
  if (paused_ && *paused_ == key) {
    paused_.reset();
    loop_.post([w = weak_from_this()] {
      if (auto s = w.lock()) s->resume();
    });
  }
  if (running_.empty() && (closing_ || ended_)) wake();
}

void Session::post(const RequestId& id, Result<std::string> r) {
  // The answer's text is charged to the budget until it is written.
  MemoryBudget::Charge charge(budget_, r ? r->size() : 0);
  out_.post([id, r = std::move(r), charge = std::move(charge)](std::vector<std::string>& pieces) mutable {
    appendAnswer(pieces, &id, std::move(r));
    pieces.back() += '\n';
  });
}

void Session::finishSlot(const std::shared_ptr<Batch>& batch, std::size_t slot, Result<std::string> r) {
  batch->slots[slot].charge = MemoryBudget::Charge(budget_, r ? r->size() : 0);
  batch->slots[slot].answer = std::move(r);
  if (--batch->pending == 0) writeBatch(batch);
}

void Session::writeBatch(const std::shared_ptr<Batch>& batch) {
  running_.releaseBatch(batch->ids);
  if (batch->slots.empty()) return;  // only notifications, or only ignored requests
  out_.post([batch](std::vector<std::string>& pieces) {
    std::vector<std::vector<std::string>> envelopes(batch->slots.size());
    for (std::size_t i = 0; i < envelopes.size(); ++i)
      appendAnswer(envelopes[i], &batch->slots[i].id, std::move(*batch->slots[i].answer));
    appendBatch(pieces, envelopes);
    pieces.back() += '\n';
  });
}

void Session::cancelNamed(const RequestId& id) {
  std::stop_source source;
  {
    std::lock_guard lk(mu_);
    auto stop = running_.stopOf(id.key());
    if (!stop) return;
    source = std::move(*stop);
  }
  source.request_stop();
}

void Session::cancelWhere(bool (*pick)(std::string_view method)) {
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lk(mu_);
    sources = running_.stopsWhere(pick);
  }
  for (auto& s : sources) s.request_stop();
}

void Session::beginClosing() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    if (!ended_ && !outcome_) outcome_ = Error("context canceled");
    if (running_.empty()) wake();
  }
  // Running requests finish undisturbed, but a listen request only ends when
  // it is cancelled.
  cancelWhere([](std::string_view method) { return method == "subscriptions/listen"; });
}

void Session::writeFailed(const Error& e) {
  {
    std::lock_guard lk(mu_);
    writeFailed_ = true;
    if (!ended_ && !outcome_) outcome_ = e;
    wake();
  }
  cancelWhere([](std::string_view) { return true; });
}

void Session::wake() {
  // On the loop thread, the loop looks again before it next waits.
  if (!loop_.onLoopThread()) loop_.wake();
}

Notify Session::notifier() {
  // Used only while accept runs (dispatch.h), inside this session's own
  // dispatch: a plain pointer, which the function holds without allocating.
  return [this](std::string message) { notify(std::move(message)); };
}

}  // namespace

Result<void> serve(const Server& server, int inFd, int outFd, const std::stop_token& closing, EventLoop* loop,
                   MemoryBudget* budget) {
  std::optional<EventLoop> own;
  if (loop == nullptr) loop = &own.emplace();
  if (!loop->ok()) return fail("epoll: " + errnoMessage(errno));
  // A reader of the output that goes away must end the session with EPIPE,
  // not end the process.
  ignoreBrokenPipes();
  // A larger pipe lets a big answer go out in fewer rounds with the reader.
  // Best effort: refused for other kinds of descriptors or beyond the limit.
  ::fcntl(outFd, F_SETPIPE_SZ, 1 << 20);
  auto session = std::make_shared<Session>(server, inFd, outFd, *loop, budget);
  return session->run(closing);
}

}  // namespace dorivane::mcp
