// The access log of one loop: a line per request (time, remote address, HTTP
// method and path, MCP method and tool, status, milliseconds), and the
// server's own lines, held until the loop is about to wait and then written
// whole under the lock the loops share.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace dorivane::http {

enum class LogFormat {
  Text,  // one line of fields separated by spaces
  Json,  // one JSON object per line (DORIVANE_LOG_FORMAT=json)
};

// One line of the server's own (with its line feed) as the log's format
// writes it: unchanged as text, a {"time","msg"} object in JSON. For the
// lines written before the loops run.
std::string logLine(LogFormat format, std::string_view text);

}  // namespace dorivane::http

namespace dorivane::http::detail {

// What an access line says of a request.
struct Access {
  std::chrono::steady_clock::time_point start;
  std::string method;  // HTTP
  std::string path;
  std::string mcpMethod;
  std::string tool;
  std::string subject{};  // the OAuth mode's: whom the token speaks for (never the token)
  // The client's address when a trusted proxy names one other than itself;
  // empty: the peer is the client.
  std::string client{};
  std::string requestId{};  // X-Request-Id, taken or made
  std::string sessionId{};
  std::string userAgent{};
  std::size_t bytes = 0;  // the answer's body
};

class AccessLog {
 public:
  // sink: where lines go (standard error when not set); mu: the lock of
  // every loop's log.
  AccessLog(std::function<void(std::string_view)> sink, std::mutex& mu, LogFormat format = LogFormat::Text)
      : sink_(std::move(sink)), mu_(mu), format_(format) {}

  // A line of the server's own, with its line feed (without it, as a JSON
  // object {"time","msg"}, in the JSON format).
  void line(std::string_view text);
  void access(std::string_view remote, const Access& a, int status);
  void flush();
  // Moves the lines held so far into out, instead of writing them.
  void take(std::string& out) { out.swap(buf_), buf_.clear(); }

 private:
  std::function<void(std::string_view)> sink_;
  void text(std::string_view remote, const Access& a, int status, long long us);
  void json(std::string_view remote, const Access& a, int status, long long us);
  void appendTime(std::chrono::system_clock::time_point now);

  std::mutex& mu_;
  LogFormat format_;
  std::string buf_;
  // The local time of the last line, formatted once a second.
  std::time_t stampAt_ = -1;
  char stamp_[32] = {};
  // The JSON format's: UTC to the second, the milliseconds added per line.
  std::time_t utcAt_ = -1;
  char utc_[32] = {};
};

}  // namespace dorivane::http::detail
