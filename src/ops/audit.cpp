#include "ops/audit.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <limits>
#include <vector>

#include "json/writer.h"
#include "support/errno_text.h"
#include "text/quote.h"

namespace dorivane::ops {

namespace {

using Clock = std::chrono::steady_clock;

// The start of the cut: at most kAuditTextCap bytes, never inside a UTF-8
// sequence (a run of more than three continuation bytes is not UTF-8 and is
// cut where it lies; the writer spells those bytes as U+FFFD anyway).
std::string_view capped(std::string_view s) {
  if (s.size() <= kAuditTextCap) return s;
  std::size_t n = kAuditTextCap;
  for (int back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n = kAuditTextCap;
  return s.substr(0, n);
}

void appendText(std::string& out, std::string_view s) { json::appendString(out, capped(s), json::Escape::Plain); }

void appendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ",\"";
  out += key;
  out += "\":";
  appendText(out, value);
}

// `v` in `width` decimal digits, zeros in front.
void appendDigits(std::string& out, unsigned v, int width) {
  char b[10];
  for (int i = width - 1; i >= 0; --i) {
    b[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(b, static_cast<std::size_t>(width));
}

// RFC 3339 in UTC with milliseconds: 2027-01-03T02:40:00.123Z. The calendar
// is computed, not asked of the C library, so no lock is taken.
void appendTime(std::string& out, std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(at);
  const auto day = floor<days>(ms);
  const year_month_day ymd(day);
  const hh_mm_ss hms(ms - day);
  appendDigits(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, static_cast<unsigned>(hms.hours().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(hms.minutes().count()), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(hms.seconds().count()), 2);
  out += '.';
  appendDigits(out, static_cast<unsigned>(hms.subseconds().count()), 3);
  out += 'Z';
}

// The JSON-RPC id as the answer writes it (a number, or a text with its
// quotes). One longer than the cap is written as a text, cut: a text id's
// contents, a number's digits.
void appendId(std::string& out, const std::string& id) {
  if (id.size() <= kAuditTextCap) {
    out += id;
    return;
  }
  if (id.front() == '"') {
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(id, ec);
    if (!ec && v.is_string()) return appendText(out, v.get_string());
  }
  appendText(out, id);
}

std::mutex& standardErrorLock() {
  static std::mutex mu;
  return mu;
}

bool writeWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The pieces of one line, together under the lock.
bool standardErrorWrite(std::string_view text, std::string_view more = {}) {
  std::lock_guard lock(standardErrorLock());
  return writeWhole(STDERR_FILENO, text) && writeWhole(STDERR_FILENO, more);
}

// Opens the file for appending (mode 0600 when it is made), on a descriptor
// above standard error; refuses anything but a regular file that only its
// owner may access.
Result<int> openFile(const std::string& path) {
  const std::string name = text::quote(path);
  // A FIFO would hold the loops up: it is refused before it is opened, and
  // O_NONBLOCK keeps the open itself from waiting for its reader.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(name + " is not a regular file");
  const int opened = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (opened < 0) return fail("open " + name + ": " + errnoText(errno));
  // A process started with a standard stream closed would get its number.
  const int fd = opened > STDERR_FILENO ? opened : ::fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd != opened) ::close(opened);
  if (fd < 0) return fail("open " + name + ": " + errnoText(errno));
  auto refuse = [fd](std::string text) -> Result<int> {
    ::close(fd);
    return fail(std::move(text));
  };
  if (::fstat(fd, &st) != 0) return refuse("stat " + name + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return refuse(name + " is not a regular file");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(name + " has mode " + mode +
                  ": an audit log others can read tells them who did what; make it its owner's only (chmod 600)");
  }
  return fd;
}

}  // namespace

void appendAuditLine(std::string& out, const mcp::CallTrace& t, std::string_view fallbackPrincipal,
                     std::chrono::system_clock::time_point at) {
  out += "{\"time\":\"";
  appendTime(out, at);
  out += '"';
  const std::string_view principal = t.principal.empty() ? fallbackPrincipal : std::string_view(t.principal);
  if (!principal.empty()) appendMember(out, "principal", principal);
  if (!t.clientName.empty() || !t.clientVersion.empty()) {
    out += ",\"client\":{";
    if (!t.clientName.empty()) {
      out += "\"name\":";
      appendText(out, t.clientName);
    }
    if (!t.clientVersion.empty()) {
      if (!t.clientName.empty()) out += ',';
      out += "\"version\":";
      appendText(out, t.clientVersion);
    }
    out += '}';
  }
  if (!t.sessionId.empty()) appendMember(out, "session", t.sessionId);
  // The HTTP request's id joins the line to the access log and the
  // instance's log; the JSON-RPC id to the client's own record.
  if (!t.requestId.empty()) appendMember(out, "request", t.requestId);
  if (!t.id.empty()) {
    out += ",\"id\":";
    appendId(out, t.id);
  }
  appendMember(out, "tool", t.toolName);
  out += t.readOnly ? ",\"readOnly\":true" : ",\"readOnly\":false";
  out += t.deleting ? ",\"deleting\":true" : ",\"deleting\":false";
  appendMember(out, "outcome", mcp::outcomeName(t.outcome));
  if (t.status != 0) {
    out += ",\"status\":";
    json::appendInt(out, t.status);
  }
  const auto us = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(t.duration).count());
  out += ",\"durationMs\":";
  json::appendInt(out, us / 1000);
  out += '.';
  appendDigits(out, static_cast<unsigned>(us % 1000), 3);
  out += "}\n";
}

std::string localPrincipal() {
  const uid_t uid = ::geteuid();
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : std::size_t{16384});
  passwd pw{};
  passwd* found = nullptr;
  int rc = 0;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1U << 20))
    buf.resize(buf.size() * 2);
  if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
    return std::string("user:") + found->pw_name;
  return "uid:" + std::to_string(uid);
}

Result<std::unique_ptr<AuditLog>> AuditLog::open(std::string_view target, AuditMode mode,
                                                 std::string fallbackPrincipal) {
  if (target == "-") {
    if (mode == AuditMode::Stdio)
      return fail(
          "DORIVANE_AUDIT_LOG=- (standard error) is for the HTTP mode: over standard input and output, standard "
          "error carries nothing but the fatal log line; name a file");
    return std::unique_ptr<AuditLog>(new AuditLog(STDERR_FILENO, false, "-", mode, std::move(fallbackPrincipal)));
  }
  std::string path(target);
  auto fd = openFile(path);
  if (!fd) return std::unexpected(fd.error().wrap("DORIVANE_AUDIT_LOG"));
  return std::unique_ptr<AuditLog>(new AuditLog(*fd, true, std::move(path), mode, std::move(fallbackPrincipal)));
}

AuditLog::AuditLog(int fd, bool ownsFd, std::string path, AuditMode mode, std::string fallbackPrincipal)
    : fd_(fd),
      ownsFd_(ownsFd),
      path_(std::move(path)),
      mode_(mode),
      fallback_(std::move(fallbackPrincipal)),
      reportedAt_(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() -
                  kReportEvery) {}

AuditLog::~AuditLog() {
  // What the last minute lost is not left untold.
  if (mode_ == AuditMode::Http && unreported_.load() != 0) {
    reportedAt_.store(std::numeric_limits<std::int64_t>::min() / 2);
    reportLost();
  }
  if (ownsFd_) ::close(fd_);
}

void AuditLog::finished(const mcp::CallTrace& t) noexcept {
  if (t.method != "tools/call") return;
  // One buffer per answering thread: a line costs no allocation once it has grown.
  thread_local std::string line;
  try {
    line.clear();
    appendAuditLine(line, t, fallback_, std::chrono::system_clock::now());
  } catch (...) {
    lastErrno_.store(ENOMEM, std::memory_order_relaxed);
    lost_.fetch_add(1, std::memory_order_relaxed);
    unreported_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  write(line);
}

void AuditLog::write(std::string& line) noexcept {
  if (!ownsFd_) {
    // Standard error, shared with the access lines: under their lock.
    if (!standardErrorWrite(line)) lost_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // After a line written in part, the next one begins on a line of its own.
  const bool afterCut = cut_.load(std::memory_order_relaxed) && cut_.exchange(false);
  if (afterCut) line.insert(line.begin(), '\n');
  ssize_t n = 0;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    // A short write (a full disk) leaves part of a line: it is counted as
    // lost, never completed by a second write another line could come before.
    lastErrno_.store(n < 0 ? errno : 0, std::memory_order_relaxed);
    lost_.fetch_add(1, std::memory_order_relaxed);
    unreported_.fetch_add(1, std::memory_order_relaxed);
    if (n > 0 || afterCut) cut_.store(true);
  }
  if (mode_ == AuditMode::Http && unreported_.load(std::memory_order_relaxed) != 0) reportLost();
}

void AuditLog::reportLost() noexcept {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  std::int64_t last = reportedAt_.load();
  if (now - last < kReportEvery || !reportedAt_.compare_exchange_strong(last, now)) return;
  const std::uint64_t n = unreported_.exchange(0);
  if (n == 0) return;
  try {
    const int e = lastErrno_.load();
    const std::string reason = e == 0 ? std::string("written in part") : errnoText(e);
    std::string report = "audit log: " + std::to_string(n) + (n == 1 ? " line" : " lines") + " not written to " +
                         text::quote(path_) + ": " + reason + "\n";
    standardError(reportFormat_ ? reportFormat_(report) : report);
  } catch (...) {
    unreported_.fetch_add(n);
  }
}

Result<void> AuditLog::reopen() noexcept {
  try {
    return reopenFile();
  } catch (const std::exception&) {
    // Out of memory for a message: the lines go on to the file open until now.
    return std::unexpected(Error());
  }
}

Result<void> AuditLog::reopenFile() {
  if (!ownsFd_) return {};
  std::lock_guard lock(reopenMu_);
  auto fd = openFile(path_);
  Result<void> done;
  if (!fd) {
    done = std::unexpected(fd.error().wrap("audit log: reopen"));
  } else {
    // The new file takes the old one's number at once: a write under way ends
    // in the old file, every later one goes to the new.
    if (::dup3(*fd, fd_, O_CLOEXEC) < 0)
      done = fail("audit log: reopen " + text::quote(path_) + ": " + errnoText(errno));
    else
      cut_.store(false);  // the new file has no line written in part
    ::close(*fd);
  }
  if (!done && mode_ == AuditMode::Http) {
    if (reportFormat_)
      standardErrorWrite(reportFormat_(done.error().message + "; lines go on to the file open until now\n"));
    else
      standardErrorWrite(done.error().message, "; lines go on to the file open until now\n");
  }
  return done;
}

void AuditLog::standardError(std::string_view text) { standardErrorWrite(text); }

}  // namespace dorivane::ops
