// Compiled by the curl_option_types tests: the calls as the client makes them
// compile; each CASE_* gives one option a value of the wrong type (or an
// option that is not listed), and must not compile.
#include "client/curl_library.h"

namespace dorivane::client::detail {

std::size_t onWrite(char*, std::size_t, std::size_t n, void*) { return n; }
std::size_t onWriteWrongly(char*, std::size_t n, void*) { return n; }

void use(CURL* e, CURLM* m) {
  const CurlLibrary& c = curl();
  long status = 0;
  curl_off_t length = 0;
#if defined(CASE_STRING_FOR_LONG)
  c.setopt<CURLOPT_TIMEOUT_MS>(e, "500");
#elif defined(CASE_LONG_FOR_STRING)
  c.setopt<CURLOPT_USERAGENT>(e, 1L);
#elif defined(CASE_BOOL_FOR_LONG)
  c.setopt<CURLOPT_NOSIGNAL>(e, true);
#elif defined(CASE_INT_FOR_LONG_BY_POINTER)
  int small = 0;
  c.getinfo<CURLINFO_RESPONSE_CODE>(e, &small);
#elif defined(CASE_WRONG_CALLBACK)
  c.setopt<CURLOPT_WRITEFUNCTION>(e, &onWriteWrongly);
#elif defined(CASE_EASY_OPTION_ON_MULTI)
  c.setopt<CURLMOPT_MAXCONNECTS>(e, "x");
#elif defined(CASE_UNLISTED_OPTION)
  c.setopt<CURLOPT_VERBOSE>(e, 1L);
#else
  c.setopt<CURLOPT_TIMEOUT_MS>(e, 500L);
  c.setopt<CURLOPT_NOSIGNAL>(e, 1);
  c.setopt<CURLOPT_USERAGENT>(e, "agent");
  c.setopt<CURLOPT_WRITEFUNCTION>(e, &onWrite);
  c.setopt<CURLOPT_POSTFIELDSIZE_LARGE>(e, curl_off_t{3});
  c.setopt<CURLMOPT_MAXCONNECTS>(m, 8L);
  c.getinfo<CURLINFO_RESPONSE_CODE>(e, &status);
  c.getinfo<CURLINFO_CONTENT_LENGTH_DOWNLOAD_T>(e, &length);
#endif
  (void)m;
}

}  // namespace dorivane::client::detail
