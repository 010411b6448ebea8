// The HTTP mode in process: the real server (catalogue, client) against a
// fake instance, served by http::serve on a thread of its own with a loop
// that the client shares, as the program does; and a raw HTTP/1.1 client
// that sends exactly the bytes a case needs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "http/serve.h"
#include "server/server.h"
#include "support/event_loop.h"
#include "support/fake_instance.h"

namespace http_test {

using namespace std::chrono_literals;

inline constexpr const char* kDated = "2026-07-28";

// A dated request's body.
inline std::string dated(const std::string& method, const std::string& params = "{}", int id = 1,
                         const char* version = kDated) {
  std::string p = params;
  p.pop_back();
  if (p.size() > 1) p += ',';
  p += std::string(R"("_meta":{"io.modelcontextprotocol/protocolVersion":")") + version +
       R"(","io.modelcontextprotocol/clientCapabilities":{}}})";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + p + "}";
}

inline std::string initialize(const char* version) {
  return std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") + version +
         R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
}

struct Answer {
  int status = 0;                              // 0: the connection closed without an answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  boost::json::value json() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    return ec ? boost::json::value() : v;
  }
};

// One connection to the server.
class Conn {
 public:
  // receiveBuffer, when set, is the socket's receive buffer (set before the
  // connect, so that the window stays that small): a client that reads
  // nothing then holds little of what is sent to it.
  explicit Conn(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one answer (Content-Length or chunked); status 0 when the
  // connection closes first or the timeout passes.
  Answer read(std::chrono::milliseconds timeout = 10s) {
    Answer a;
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t headEnd;
    while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(until)) return a;
    std::string head = buf_.substr(0, headEnd);
    buf_.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return a;
    const int status = std::stoi(statusLine.substr(9, 3));
    if (status == 100) return read(timeout);
    std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
      std::size_t e = head.find("\r\n", at);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(at, e - at);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers[name] = value;
      at = e + 2;
    }
    if (a.headers.contains("content-length")) {
      const std::size_t n = std::stoul(a.headers["content-length"]);
      while (buf_.size() < n)
        if (!fill(until)) return a;
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (a.header("transfer-encoding") == "chunked") {
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos)
          if (!fill(until)) return a;
        const std::size_t n = std::stoul(buf_.substr(0, e), nullptr, 16);
        while (buf_.size() < e + 2 + n + 2)
          if (!fill(until)) return a;
        a.body += buf_.substr(e + 2, n);
        buf_.erase(0, e + 2 + n + 2);
        if (n == 0) break;
      }
    }
    a.status = status;
    return a;
  }

  // Reads the body of a chunked answer up to the text `until` (an event
  // stream that stays open); what was read, with the head.
  std::string readUntil(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (buf_.find(text) == std::string::npos)
      if (!fill(until)) break;
    return buf_;
  }

  // True when the server closes the connection within the timeout.
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char c[4096];
        const ssize_t n = ::recv(fd_, c, sizeof c, 0);
        if (n <= 0) return true;
        buf_.append(c, static_cast<std::size_t>(n));
      }
    }
    return false;
  }

  int fd() const { return fd_; }
  // What was read and not taken as an answer.
  const std::string& rest() const { return buf_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c[65536];
    const ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// A request's bytes: POST /mcp with these headers and body.
inline std::string post(const std::string& body, const std::vector<std::string>& headers = {}, bool json = true) {
  std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (json) r += "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return r;
}

inline std::vector<std::string> datedHeaders(std::vector<std::string> more = {}) {
  more.insert(more.begin(), std::string("MCP-Protocol-Version: ") + kDated);
  return more;
}

// Where the API client runs its exchanges: on the server's first loop; on a
// loop and thread of its own (every completion answers from there); on the
// first loop with worker loops that take the exchanges beyond the first few
// in flight; or, as the program runs it, on every server loop, each driving
// the exchanges of its own connections.
enum class ClientLoop { Shared, Own, Workers, Siblings };

// Every place the client's exchanges can run, for cases that try each: on the
// server's loop, on a loop of the client's own (the cancellation crosses
// threads), with worker loops, and on the server's loops.
inline constexpr ClientLoop kClientLoops[] = {ClientLoop::Shared, ClientLoop::Own, ClientLoop::Workers,
                                              ClientLoop::Siblings};

inline const char* name(ClientLoop l) {
  switch (l) {
    case ClientLoop::Shared:
      return "shared loop";
    case ClientLoop::Own:
      return "own loop";
    case ClientLoop::Workers:
      return "worker loops";
    case ClientLoop::Siblings:
      return "the server's loops";
  }
  return "";
}

// The real server on a thread of its own.
class Server {
 public:
  explicit Server(dorivane::http::Options options, std::string key = {}, std::size_t instanceThreads = 0)
      : instance_(instanceThreads) {
    start(std::move(options), std::move(key), instance_.url(), ClientLoop::Shared);
  }
  Server(dorivane::http::Options options, std::string key, const std::string& instanceURL,
         ClientLoop clientLoop = ClientLoop::Shared)
      : instance_(0) {
    start(std::move(options), std::move(key), instanceURL, clientLoop);
  }
  Server(dorivane::http::Options options, std::string key, ClientLoop clientLoop, std::size_t instanceThreads = 0)
      : instance_(instanceThreads) {
    start(std::move(options), std::move(key), instance_.url(), clientLoop);
  }

  ~Server() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stop_.request_stop();
    thread_.join();
    // The loop's thread has ended: this one takes it over to let the client go.
    loop_.bind();
    client_.reset();
  }

  int port() const { return port_; }
  testing_support::FakeInstance& instance() { return instance_; }
  dorivane::Result<void> outcome() const { return outcome_; }

  // The access lines so far.
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  Answer ask(const std::string& request) {
    Conn c(port_);
    c.send(request);
    return c.read();
  }

  // The server answers a plain request.
  bool serving() { return ask("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status == 200; }

 private:
  void start(dorivane::http::Options options, std::string key, const std::string& url, ClientLoop clientLoop) {
    options.log = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      std::size_t at = 0;
      while (at < text.size()) {
        auto nl = text.find('\n', at);
        std::string line(text.substr(at, nl - at));
        // As a line of its own, or as the "msg" of a JSON line.
        static const std::regex start(R"((^|"msg":")serving MCP on http://127\.0\.0\.1:(\d+)/mcp($|"))");
        std::smatch m;
        if (std::regex_search(line, m, start)) port_ = std::stoi(m[2]);
        lines_.push_back(std::move(line));
        at = nl == std::string_view::npos ? text.size() : nl + 1;
      }
      cv_.notify_all();
    };
    dorivane::client::Options co;
    co.budget = options.budget;  // the server's answers and the client's bodies share it, as in the program
    if (clientLoop != ClientLoop::Own) co.loop = &loop_;
    if (clientLoop == ClientLoop::Workers) co.workerLoops = dorivane::client::kWorkerLoops;
    std::vector<dorivane::EventLoop*> loops{&loop_};
    if (clientLoop == ClientLoop::Siblings) {
      for (std::size_t i = 1; i < options.loops; ++i) {
        siblings_.push_back(std::make_unique<dorivane::EventLoop>());
        loops.push_back(siblings_.back().get());
      }
      co.siblings.assign(loops.begin() + 1, loops.end());
    }
    client_ = dorivane::client::NewClient(url, std::move(key), co);
    srv_ = dorivane::server::New(client_, "v-test", false);
    thread_ = std::thread([this, loops, options = std::move(options)]() mutable {
      // Without sibling loops, serve makes the loops past the first itself.
      auto r = loops.size() > 1 ? dorivane::http::serve(*srv_, std::move(options), stop_.get_token(), loops)
                                : dorivane::http::serve(*srv_, std::move(options), stop_.get_token(), &loop_);
      std::lock_guard lock(mu_);
      outcome_ = r;
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [this] { return port_ != 0 || ended_; });
  }

  testing_support::FakeInstance instance_;
  dorivane::EventLoop loop_;
  std::vector<std::unique_ptr<dorivane::EventLoop>> siblings_;  // the server's other loops, with ClientLoop::Siblings
  std::shared_ptr<dorivane::client::Client> client_;
  std::unique_ptr<dorivane::mcp::Server> srv_;
  std::stop_source stop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  int port_ = 0;
  bool ended_ = false;
  dorivane::Result<void> outcome_;
};

inline dorivane::http::Options loopbackOptions(dorivane::http::Auth auth, std::string token = {}) {
  dorivane::http::Options o;
  auto e = dorivane::http::resolve("127.0.0.1:0");
  o.endpoint = *e;
  o.auth = auth;
  o.token = std::move(token);
  return o;
}

// The instance answers each article read with the article's id, `delay` late
// for every id divisible by `every`, so that answers complete out of order.
inline void echoIds(Server& s, int every, std::chrono::milliseconds delay) {
  s.instance().respond([every, delay](const testing_support::Recorded& r) {
    testing_support::Reply reply;
    const std::string id = r.path.substr(r.path.rfind('/') + 1);
    reply.body = R"({"id":)" + id + "}";
    if (std::stoi(id) % every == 0) reply.delay = delay;
    return reply;
  });
}

}  // namespace http_test
