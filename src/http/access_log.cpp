#include "http/access_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace dorivane::http::detail {

void AccessLog::access(std::string_view remote, const Access& a, int status) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - a.start).count();
  const std::time_t t = std::time(nullptr);
  if (t != stampAt_) {
    // localtime_r takes a process-wide lock: once a second is enough.
    stampAt_ = t;
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(stamp_, sizeof stamp_, "%Y/%m/%d %H:%M:%S", &tm);
  }
  char took[32];
  std::snprintf(took, sizeof took, "%lld.%03lldms", static_cast<long long>(us / 1000),
                static_cast<long long>(us % 1000));
  buf_ += stamp_;
  buf_ += ' ';
  buf_ += remote;
  buf_ += ' ';
  buf_ += a.method;
  buf_ += ' ';
  buf_ += a.path;
  buf_ += ' ';
  buf_ += a.mcpMethod.empty() ? "-" : a.mcpMethod;
  buf_ += ' ';
  buf_ += a.tool.empty() ? "-" : a.tool;
  buf_ += ' ';
  buf_ += std::to_string(status);
  buf_ += ' ';
  buf_ += took;
  if (!a.subject.empty()) {
    buf_ += " sub=";
    buf_ += a.subject;
  }
  buf_ += '\n';
}

void AccessLog::flush() {
  if (buf_.empty()) return;
  std::lock_guard lock(mu_);
  if (sink_) {
    sink_(buf_);
  } else {
    std::string_view left = buf_;
    while (!left.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  buf_.clear();
}

}  // namespace dorivane::http::detail
