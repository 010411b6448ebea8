// Runs serve in-process on two pipes, with a small server whose test tools
// wait on a timer thread (and end early when their request is cancelled),
// echo their argument, or drop their reply. The timer thread answers the way
// the HTTP client's loop does: from a thread of its own, or at once from the
// thread that cancels.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "mcp/schema.h"
#include "mcp/server.h"
#include "mcp/session.h"

namespace dorivane::mcp::testing_session {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct WaitInput {
  int64_t Ms = 0;
};
inline const auto waitRecord =
    record<WaitInput>("waitInput", field("Ms", "ms", &WaitInput::Ms, Required, "milliseconds to wait"));

struct EchoInput {
  std::string Text;
  int64_t Repeat = 0;
};
inline const auto echoRecord =
    record<EchoInput>("echoInput", field("Text", "text", &EchoInput::Text, Required, "text to answer"),
                      field("Repeat", "repeat", &EchoInput::Repeat, Optional, "times to repeat the text"));

struct EmptyInput {};
inline const auto emptyRecord = record<EmptyInput>("emptyInput");

// Runs callbacks at their deadlines on one thread.
class Timers {
 public:
  Timers() : thread_([this](std::stop_token st) { run(st); }) {}
  ~Timers() {
    thread_.request_stop();
    thread_.join();
  }
  void at(Clock::time_point when, std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(when, std::move(fn));
    }
    cv_.notify_all();
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, st, when, [&] { return !queue_.empty() && queue_.begin()->first < when; });
        continue;
      }
      auto fn = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lk.unlock();
      fn();
      lk.lock();
    }
    queue_.clear();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::function<void()>> queue_;
  std::jthread thread_;
};

// One call of the "wait" tool: answered "done" by the timer, or "cancelled"
// by the stop callback (on the cancelling thread), whichever comes first.
struct WaitCall {
  std::mutex mu;
  ToolReply reply;
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  void finish(std::string text) {
    ToolReply r;
    {
      std::lock_guard lk(mu);
      r = std::move(reply);
      reply = nullptr;
    }
    if (r) r(ToolResult{std::move(text), false});
  }
};

inline std::shared_ptr<Server> makeServer(Timers& timers) {
  auto s = std::make_shared<Server>(Implementation{"test", "v0"}, "test instructions");
  s->addTool("wait", "waits", nullptr, waitRecord,
             [&timers](const CallContext& ctx, const WaitInput& in, ToolReply reply) {
               auto call = std::make_shared<WaitCall>();
               call->reply = std::move(reply);
               WaitCall* raw = call.get();
               call->onStop.emplace(ctx.stop, std::function<void()>([raw] { raw->finish("cancelled"); }));
               timers.at(Clock::now() + std::chrono::milliseconds(in.Ms), [call] { call->finish("done"); });
             });
  s->addTool("echo", "echoes", nullptr, echoRecord, [](const CallContext&, const EchoInput& in, ToolReply reply) {
    std::string text;
    const int64_t n = in.Repeat > 0 ? in.Repeat : 1;
    text.reserve(in.Text.size() * static_cast<std::size_t>(n));
    for (int64_t i = 0; i < n; ++i) text += in.Text;
    reply(ToolResult{std::move(text), false});
  });
  s->addTool("drop", "never answers", nullptr, emptyRecord,
             [](const CallContext&, const EmptyInput&, ToolReply reply) { ToolReply gone = std::move(reply); });
  return s;
}

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  int r = -1, w = -1;
};

// A session under test: serve on its own thread, input and output pipes.
class SessionRun {
 public:
  explicit SessionRun(const Server& server) : server_(server) {
    thread_ = std::thread([this] {
      result_ = serve(server_, in_.r, out_.w, closing_.get_token());
      done_ = true;
    });
  }
  ~SessionRun() {
    in_.closeWrite();
    closing_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // Writes raw bytes to the session's input (from a helper thread when large,
  // so a session that stops reading cannot block the test).
  void send(const std::string& bytes) {
    std::string_view s = bytes;
    while (!s.empty()) {
      auto n = ::write(in_.w, s.data(), s.size());
      if (n <= 0) return;  // the session stopped reading
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void sendLine(const std::string& line) { send(line + "\n"); }

  // The next output line (without "\n"), or nothing within the timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = Clock::now() + timeout;
    std::size_t searched = 0;  // bytes of buffer_ known to hold no line feed
    for (;;) {
      if (auto nl = buffer_.find('\n', searched); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      searched = buffer_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_.r, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[1 << 16];
      auto n = ::read(out_.r, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }
  boost::json::value readMessage(std::chrono::milliseconds timeout = 5000ms) {
    auto line = readLine(timeout);
    if (!line) {
      ADD_FAILURE() << "no output line within " << timeout.count() << " ms";
      return nullptr;
    }
    boost::system::error_code ec;
    auto v = boost::json::parse(*line, ec);
    if (ec) ADD_FAILURE() << "output line is not JSON: " << line->substr(0, 200);
    return v;
  }

  void closeInput() { in_.closeWrite(); }
  // After serve returned: a writer still blocked on input nobody reads gets EPIPE.
  void abandonInput() { in_.closeRead(); }
  void requestClosing() { closing_.request_stop(); }
  void closeOutputReader() { out_.closeRead(); }

  // Waits for serve to return (at most `timeout`, else the test fails and the
  // session is ended by closing its input).
  Result<void> result(std::chrono::milliseconds timeout = 10000ms) {
    const auto deadline = Clock::now() + timeout;
    while (!done_ && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (!done_) {
      ADD_FAILURE() << "serve did not return within " << timeout.count() << " ms";
      in_.closeWrite();
    }
    thread_.join();
    return result_;
  }

  // After serve returned: everything else it wrote.
  std::string restOfOutput() {
    out_.closeWrite();
    std::string rest = buffer_;
    buffer_.clear();
    char buf[1 << 16];
    for (;;) {
      auto n = ::read(out_.r, buf, sizeof buf);
      if (n <= 0) break;
      rest.append(buf, static_cast<std::size_t>(n));
    }
    return rest;
  }

 private:
  const Server& server_;
  Pipe in_, out_;
  std::stop_source closing_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  Result<void> result_;
  std::string buffer_;
};

inline std::string request(int id, const std::string& method, const std::string& params = "") {
  std::string s = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) s += R"(,"params":)" + params;
  return s + "}";
}
inline std::string notification(const std::string& method, const std::string& params = "") {
  std::string s = R"({"jsonrpc":"2.0","method":")" + method + "\"";
  if (!params.empty()) s += R"(,"params":)" + params;
  return s + "}";
}
inline std::string initialize(int id, const std::string& version = "2025-03-26") {
  return request(
      id, "initialize",
      R"({"protocolVersion":")" + version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
}
inline std::string call(int id, const std::string& tool, const std::string& arguments) {
  return request(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}");
}
inline std::string pingAnswer(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

// The text of a tool result answer.
inline std::string toolText(const boost::json::value& answer) {
  const auto* r = answer.is_object() ? answer.as_object().if_contains("result") : nullptr;
  if (!r || !r->is_object()) return "<no result>";
  const auto* content = r->as_object().if_contains("content");
  if (!content || !content->is_array() || content->as_array().empty()) return "<no content>";
  const auto* text = content->as_array()[0].as_object().if_contains("text");
  return text && text->is_string() ? std::string(text->as_string()) : "<no text>";
}

// Base fixture: a server with the test tools, one session.
class SessionTest : public ::testing::Test {
 protected:
  // Writing input that the session no longer reads must fail, not end the test.
  SessionTest() { ::signal(SIGPIPE, SIG_IGN); }

  // Initializes the session (answer checked) with the given version.
  void handshake(SessionRun& s, const std::string& version = "2025-03-26") {
    s.sendLine(initialize(0, version));
    auto a = s.readMessage();
    ASSERT_TRUE(a.is_object());
    ASSERT_TRUE(a.as_object().contains("result")) << boost::json::serialize(a);
    s.sendLine(notification("notifications/initialized"));
  }

  Timers timers_;
  std::shared_ptr<Server> server_ = makeServer(timers_);
};

}  // namespace dorivane::mcp::testing_session
