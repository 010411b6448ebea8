// The access log of one loop: a line per request (time, remote address, HTTP
// method and path, MCP method and tool, status, milliseconds), and the
// server's own lines, held until the loop is about to wait and then written
// whole under the lock the loops share.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace dorivane::http::detail {

// What an access line says of a request.
struct Access {
  std::chrono::steady_clock::time_point start;
  std::string method;  // HTTP
  std::string path;
  std::string mcpMethod;
  std::string tool;
  std::string subject{};  // the OAuth mode's: whom the token speaks for (never the token)
};

class AccessLog {
 public:
  // sink: where lines go (standard error when not set); mu: the lock of
  // every loop's log.
  AccessLog(std::function<void(std::string_view)> sink, std::mutex& mu) : sink_(std::move(sink)), mu_(mu) {}

  // A line of the server's own, with its line feed.
  void line(std::string_view text) { buf_ += text; }
  void access(std::string_view remote, const Access& a, int status);
  void flush();

 private:
  std::function<void(std::string_view)> sink_;
  std::mutex& mu_;
  std::string buf_;
  // The local time of the last line, formatted once a second.
  std::time_t stampAt_ = -1;
  char stamp_[32] = {};
};

}  // namespace dorivane::http::detail
