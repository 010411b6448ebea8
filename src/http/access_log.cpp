#include "http/access_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "http/serve.h"
#include "http/wire.h"
#include "json/writer.h"

namespace dorivane::http::detail {

namespace {

void member(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  out += name;
  out += "\":";
  json::appendString(out, value, json::Escape::Plain);
}

}  // namespace

void AccessLog::access(std::string_view remote, const Access& a, int status) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - a.start).count();
  if (!a.client.empty()) remote = a.client;
  if (format_ == LogFormat::Json) return json(remote, a, status, static_cast<long long>(us));
  text(remote, a, status, static_cast<long long>(us));
}

void AccessLog::line(std::string_view text) {
  if (format_ == LogFormat::Text) {
    buf_ += text;
    return;
  }
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto now = std::chrono::system_clock::now();
  buf_ += "{\"time\":";
  appendTime(now);
  member(buf_, "msg", text);
  buf_ += "}\n";
}

// "2027-01-03T02:40:00.123Z"
void AccessLog::appendTime(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != utcAt_) {
    utcAt_ = t;
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(utc_, sizeof utc_, "%Y-%m-%dT%H:%M:%S", &tm);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms < 0 ? ms + 1000 : ms));
  buf_ += '"';
  buf_ += utc_;
  buf_ += frac;
  buf_ += '"';
}

void AccessLog::json(std::string_view remote, const Access& a, int status, long long us) {
  buf_ += "{\"time\":";
  appendTime(std::chrono::system_clock::now());
  member(buf_, "remote", remote);
  member(buf_, "method", a.method);
  member(buf_, "path", a.path);
  if (!a.mcpMethod.empty()) member(buf_, "mcpMethod", a.mcpMethod);
  if (!a.tool.empty()) member(buf_, "tool", a.tool);
  buf_ += ",\"status\":";
  buf_ += std::to_string(status);
  char took[48];
  std::snprintf(took, sizeof took, ",\"durationMs\":%lld.%03lld", us / 1000, us % 1000);
  buf_ += took;
  buf_ += ",\"bytes\":";
  buf_ += std::to_string(a.bytes);
  if (!a.subject.empty()) member(buf_, "subject", a.subject);
  if (!a.requestId.empty()) member(buf_, "requestId", a.requestId);
  if (!a.sessionId.empty()) member(buf_, "sessionId", a.sessionId);
  if (!a.userAgent.empty()) member(buf_, "userAgent", a.userAgent);
  buf_ += "}\n";
}

void AccessLog::text(std::string_view remote, const Access& a, int status, long long us) {
  const std::time_t t = std::time(nullptr);
  if (t != stampAt_) {
    // localtime_r takes a process-wide lock: once a second is enough.
    stampAt_ = t;
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(stamp_, sizeof stamp_, "%Y/%m/%d %H:%M:%S", &tm);
  }
  char took[32];
  std::snprintf(took, sizeof took, "%lld.%03lldms", us / 1000, us % 1000);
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

namespace dorivane::http {

std::string logLine(LogFormat format, std::string_view text) {
  if (format == LogFormat::Text) return std::string(text);
  std::mutex mu;
  detail::AccessLog log(nullptr, mu, format);
  std::string out;
  log.line(text);
  log.take(out);
  return out;
}

Result<LogFormat> logFormat(std::optional<std::string_view> value) {
  if (!value || *value == "text") return LogFormat::Text;
  if (*value == "json") return LogFormat::Json;
  return fail("DORIVANE_LOG_FORMAT must be \"text\" or \"json\"; not \"" + logField(*value, 40) + "\"");
}

}  // namespace dorivane::http
