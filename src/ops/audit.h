// The audit log (DORIVANE_AUDIT_LOG): one JSON line per tools/call, in
// either mode, saying when it was answered, who asked, with which client,
// which tool, how it ended, the instance's status and how long it took; never
// its arguments, its answer, a key or a token.
//
//   {"time":"2027-01-03T02:40:00.123Z","principal":"key:0123456789abcdef",
//    "client":{"name":"claude-code","version":"2.1.0"},"session":"…",
//    "request":"5f0c2a9e71d3b844","id":7,
//    "tool":"get_article","readOnly":true,"deleting":false,"outcome":"ok",
//    "status":200,"durationMs":12.345}
//
// Each line is one write() to a descriptor opened with O_APPEND, so lines from
// several threads, and from several processes sharing the file, stay whole.
// reopen() (SIGHUP) opens the file under its name again and puts the new file
// on the same descriptor number with dup3, which a write running meanwhile
// does not notice: it ends in the file it began in, and every later line goes
// to the new one. The writers take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mcp/observer.h"
#include "support/error.h"

namespace dorivane::ops {

// The most bytes of any one text of a line (before escaping); a longer text is
// cut where a UTF-8 character ends, so no client makes huge lines.
inline constexpr std::size_t kAuditTextCap = 256;

// Appends the line of one call, with its line feed. `fallbackPrincipal`
// stands for the trace's own when it has none (the local user over standard
// input); `at` is the line's time.
void appendAuditLine(std::string& out, const mcp::CallTrace& t, std::string_view fallbackPrincipal,
                     std::chrono::system_clock::time_point at);

// The process's effective user: "user:NAME", or "uid:N" when the user
// database has no name for it.
std::string localPrincipal();

enum class AuditMode {
  Stdio,  // nothing but the fatal line may reach standard error: failures are only counted
  Http,   // failures are reported on standard error, once a minute at most
};

class AuditLog final : public mcp::Observer {
 public:
  // The log DORIVANE_AUDIT_LOG names: a file, opened for appending and created
  // with mode 0600, or "-" for standard error (the HTTP mode only). A file
  // that is not a regular file, or whose mode gives its group or others any
  // access, is refused.
  static Result<std::unique_ptr<AuditLog>> open(std::string_view target, AuditMode mode,
                                                std::string fallbackPrincipal = {});
  ~AuditLog() override;
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Writes the line of a tools/call; other methods are not logged.
  void finished(const mcp::CallTrace& t) noexcept override;

  // Opens the file under its name again (after a rotation renamed it); when
  // that fails, lines go on to the file open until now. Nothing for "-".
  // Any thread; one at a time.
  Result<void> reopen() noexcept;

  // How the reports on standard error are written (the HTTP mode's log
  // format: a JSON line, say): text with its line feed in, the line out.
  // Unset: as they are. Before the log is used.
  void formatReports(std::function<std::string(std::string_view)> format) { reportFormat_ = std::move(format); }

  // Lines that could not be written whole, since the start.
  std::uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

  // Writes text to standard error under the lock the audit log's own
  // standard-error lines take: the HTTP mode's Options::log, so that the
  // access lines and the audit's never interleave.
  static void standardError(std::string_view text);

 private:
  AuditLog(int fd, bool ownsFd, std::string path, AuditMode mode, std::string fallbackPrincipal);
  void write(std::string& line) noexcept;
  void reportLost() noexcept;
  Result<void> reopenFile();

  static constexpr std::int64_t kReportEvery = 60;  // seconds between reports of lost lines

  const int fd_;
  const bool ownsFd_;  // false for standard error
  const std::string path_;
  const AuditMode mode_;
  const std::string fallback_;
  std::mutex reopenMu_;
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> unreported_{0};  // lost since the last report
  std::atomic<int> lastErrno_{0};             // of the last line lost; 0: written in part
  std::atomic<bool> cut_{false};              // the file ends in a line written in part
  std::atomic<std::int64_t> reportedAt_;      // steady clock, seconds; the last report
  std::function<std::string(std::string_view)> reportFormat_;
};

}  // namespace dorivane::ops
