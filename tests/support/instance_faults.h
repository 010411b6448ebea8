// The faults an instance can make, for the suites that check that one failed
// exchange stays one failure: a refused or reset connection, a cut or
// malformed answer, a timeout, a name that does not resolve, bad redirects.
// faultyAnswer serves them from a RawInstance by path; every other path is a
// healthy answer "ok".
#pragma once

#include <string>

#include "support/raw_instance.h"

namespace testing_support {

struct Fault {
  const char* label;
  const char* path;
  // What the error text holds (a part of it; the causes are libcurl's words).
  const char* error;
  bool needsShortLimit = false;  // shows only with a time limit shorter than the default
};

inline RawReply faultyAnswer(const std::string& path, const std::string& deadURL) {
  if (path == "/reset-in-headers") return {"HTTP/1.1 200 OK\r\nContent-Le", RawReply::Reset};
  if (path == "/reset-in-body")
    return {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'), RawReply::Reset};
  if (path == "/short-body")
    return {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'), RawReply::Close};
  if (path == "/closed-before-answer") return {"", RawReply::Close};
  if (path == "/bad-chunks")
    return {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", RawReply::Close};
  if (path == "/garbage") return {"this is no HTTP\r\n\r\n", RawReply::Close};
  if (path == "/stall") return {"", RawReply::Hold};
  if (path == "/stall-in-body")
    return {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'), RawReply::Hold};
  if (path == "/loop") return RawReply::redirect("/loop");
  if (path == "/to-refused") return RawReply::redirect(deadURL + "/x");
  if (path == "/to-unresolvable") return RawReply::redirect("http://no-such-host.invalid/x");
  if (path == "/to-other-scheme") return RawReply::redirect("ftp://files.example/x");
  if (path == "/to-no-host") return RawReply::redirect("http:///etc/passwd");
  if (path == "/to-bad-url") return RawReply::redirect("http://bad host/");
  return RawReply::ok("ok");
}

inline const Fault kFaults[] = {
    {"reset in the headers", "/reset-in-headers", ""},
    {"reset in the body", "/reset-in-body", ""},
    {"short body", "/short-body", ""},
    {"closed before any answer", "/closed-before-answer", ""},
    {"broken chunked encoding", "/bad-chunks", ""},
    {"not HTTP", "/garbage", ""},
    {"timeout awaiting the headers", "/stall", "Client.Timeout exceeded while awaiting headers", true},
    {"timeout reading the body", "/stall-in-body", "while reading body", true},
    {"redirect loop", "/loop", "stopped after 10 redirects"},
    {"redirect to a refused port", "/to-refused", ""},
    {"redirect to an unresolvable host", "/to-unresolvable", "no-such-host.invalid"},
    {"redirect to another scheme", "/to-other-scheme", "unsupported protocol scheme \"ftp\""},
    {"redirect to a URL without host", "/to-no-host", ""},
    {"redirect to a URL that does not parse", "/to-bad-url", "failed to parse Location header"},
    // The path makes the base URL the user part of a URL whose host does not
    // resolve: a name-resolution failure on the first hop.
    {"unresolvable host", "@no-such-host.invalid/x", "no-such-host.invalid"},
};

}  // namespace testing_support
