// The text of an errno value, safe to call from any thread (the C library's
// strerror shares one buffer between threads; strerror_r does not).
#pragma once

#include <string.h>  // strerror_r

#include <string>

namespace dorivane {

namespace detail {
// strerror_r comes in two forms: the GNU one returns the text (which may or
// may not be buf), the POSIX one fills buf and returns 0 on success.
inline const char* strerrorResult(const char* text, const char*) { return text; }
inline const char* strerrorResult(int rc, const char* buf) { return rc == 0 ? buf : "unknown error"; }
}  // namespace detail

// The C library's message for e, unchanged ("No such file or directory").
inline std::string errnoMessage(int e) {
  char buf[256] = {};
  return detail::strerrorResult(::strerror_r(e, buf, sizeof buf), buf);
}

// The message as local messages are written, lower case at the start
// ("no such file or directory").
inline std::string errnoText(int e) {
  std::string s = errnoMessage(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace dorivane
