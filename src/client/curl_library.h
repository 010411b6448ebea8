// libcurl, loaded when the first exchange needs it.
//
// The server must answer `initialize` at once and stay small while idle;
// libcurl brings in some thirty shared libraries (TLS, Kerberos, LDAP, SSH,
// IDN, ...) whose loading and relocation cost several milliseconds and
// megabytes at start. So the program does not link libcurl: the client opens
// it with dlopen on its first exchange and calls it through this table of
// function pointers, typed from libcurl's own declarations. The variadic
// setopt and getinfo are reached only through typed wrappers, so that an
// option given a value of the wrong type does not compile.
//
// Thread-safe: loading happens once (std::call_once); the table is read-only
// afterwards.
#pragma once

#include <curl/curl.h>

#include <string>
#include <type_traits>

namespace dorivane::client::detail {

// The argument type of every option and information the client uses, each
// checked against the kind libcurl's header gives it in its number: options
// count in steps of 10000 (long, pointer, function, curl_off_t), information
// carries its kind in the bits of CURLINFO_TYPEMASK. An option that is not
// listed, or a value of another type, does not compile.
template <auto Option>
struct OptionArg;  // the type of an option's argument; only listed options can be set or read

template <class T>
constexpr bool isFunctionPointer = (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>);

template <class T>
constexpr bool fitsOptionKind(long number) {
  switch (number / 10000) {
    case 0:
      return std::is_same_v<T, long>;
    case 1:
      return std::is_pointer_v<T> && !isFunctionPointer<T>;
    case 2:
      return isFunctionPointer<T>;
    case 3:
      return std::is_same_v<T, curl_off_t>;
    default:
      return false;
  }
}

template <class T>
constexpr bool fitsInfoKind(long number) {
  switch (number & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING:  // CURLINFO_PRIVATE too: a pointer libcurl keeps unread
      return std::is_pointer_v<T>;
    case CURLINFO_LONG:
      return std::is_same_v<T, long>;
    case CURLINFO_OFF_T:
      return std::is_same_v<T, curl_off_t>;
    default:
      return false;
  }
}

// A value that may be passed for an argument of type T: any integer but bool
// for a number, and for a pointer something that converts to it and is not a
// number (a null pointer is nullptr, not 0).
template <class T, class V>
concept ArgumentFor = (std::is_integral_v<T>
                           ? std::is_integral_v<std::remove_cvref_t<V>> && !std::is_same_v<std::remove_cvref_t<V>, bool>
                           : !std::is_integral_v<std::remove_cvref_t<V>> && std::is_convertible_v<V, T>);

#define DORIVANE_CURL_OPTION(option, T) \
  template <>                           \
  struct OptionArg<option> {            \
    using type = T;                     \
  };                                    \
  static_assert(fitsOptionKind<T>(option), #option " does not take " #T)
#define DORIVANE_CURL_INFO(info, T) \
  template <>                       \
  struct OptionArg<info> {          \
    using type = T;                 \
  };                                \
  static_assert(fitsInfoKind<T>(info), #info " does not give " #T)

DORIVANE_CURL_OPTION(CURLOPT_CURLU, CURLU*);
DORIVANE_CURL_OPTION(CURLOPT_PRIVATE, void*);
DORIVANE_CURL_OPTION(CURLOPT_NOSIGNAL, long);
DORIVANE_CURL_OPTION(CURLOPT_ERRORBUFFER, char*);
DORIVANE_CURL_OPTION(CURLOPT_WRITEFUNCTION, curl_write_callback);
DORIVANE_CURL_OPTION(CURLOPT_WRITEDATA, void*);
DORIVANE_CURL_OPTION(CURLOPT_PROTOCOLS_STR, const char*);
DORIVANE_CURL_OPTION(CURLOPT_FOLLOWLOCATION, long);
DORIVANE_CURL_OPTION(CURLOPT_PATH_AS_IS, long);
DORIVANE_CURL_OPTION(CURLOPT_USERAGENT, const char*);
DORIVANE_CURL_OPTION(CURLOPT_ACCEPT_ENCODING, const char*);
DORIVANE_CURL_OPTION(CURLOPT_HTTPHEADER, curl_slist*);
DORIVANE_CURL_OPTION(CURLOPT_BUFFERSIZE, long);
DORIVANE_CURL_OPTION(CURLOPT_TIMEOUT_MS, long);
DORIVANE_CURL_OPTION(CURLOPT_PROXY, const char*);
DORIVANE_CURL_OPTION(CURLOPT_NOPROXY, const char*);
DORIVANE_CURL_OPTION(CURLOPT_NOBODY, long);
DORIVANE_CURL_OPTION(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t);
DORIVANE_CURL_OPTION(CURLOPT_POSTFIELDS, const char*);
DORIVANE_CURL_OPTION(CURLOPT_POST, long);
DORIVANE_CURL_OPTION(CURLOPT_READFUNCTION, curl_read_callback);
DORIVANE_CURL_OPTION(CURLOPT_READDATA, void*);
DORIVANE_CURL_OPTION(CURLOPT_SEEKFUNCTION, curl_seek_callback);
DORIVANE_CURL_OPTION(CURLOPT_SEEKDATA, void*);
DORIVANE_CURL_OPTION(CURLOPT_CUSTOMREQUEST, const char*);
DORIVANE_CURL_OPTION(CURLOPT_HTTPGET, long);
DORIVANE_CURL_OPTION(CURLOPT_OPENSOCKETFUNCTION, curl_opensocket_callback);
DORIVANE_CURL_OPTION(CURLOPT_OPENSOCKETDATA, void*);
DORIVANE_CURL_OPTION(CURLOPT_CLOSESOCKETFUNCTION, curl_closesocket_callback);
DORIVANE_CURL_OPTION(CURLOPT_CLOSESOCKETDATA, void*);

DORIVANE_CURL_OPTION(CURLMOPT_MAXCONNECTS, long);
DORIVANE_CURL_OPTION(CURLMOPT_SOCKETFUNCTION, curl_socket_callback);
DORIVANE_CURL_OPTION(CURLMOPT_SOCKETDATA, void*);
DORIVANE_CURL_OPTION(CURLMOPT_TIMERFUNCTION, curl_multi_timer_callback);
DORIVANE_CURL_OPTION(CURLMOPT_TIMERDATA, void*);

DORIVANE_CURL_INFO(CURLINFO_PRIVATE, void*);
DORIVANE_CURL_INFO(CURLINFO_RESPONSE_CODE, long);
DORIVANE_CURL_INFO(CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, curl_off_t);

#undef DORIVANE_CURL_OPTION
#undef DORIVANE_CURL_INFO

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_header) easy_header;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_assign) multi_assign;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_dup) url_dup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_version_info) version_info;

  // curl_easy_setopt, curl_multi_setopt and curl_easy_getinfo with the type
  // the option takes: setopt<CURLOPT_TIMEOUT_MS>(easy, 500L).
  template <CURLoption O, class V>
  requires ArgumentFor<typename OptionArg<O>::type, V> CURLcode setopt(CURL* e, V&& value)
  const { return easy_setopt(e, O, static_cast<typename OptionArg<O>::type>(value)); }
  template <CURLMoption O, class V>
  requires ArgumentFor<typename OptionArg<O>::type, V> CURLMcode setopt(CURLM* m, V&& value)
  const { return multi_setopt(m, O, static_cast<typename OptionArg<O>::type>(value)); }
  template <CURLINFO I>
  CURLcode getinfo(CURL* e, typename OptionArg<I>::type* out) const {
    return easy_getinfo(e, I, out);
  }

 private:
  // Variadic: whatever is passed goes through unchecked. Only the typed
  // wrappers above call them.
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_multi_setopt) multi_setopt;

  friend struct CurlLoader;
};

// The least libcurl version the client works with (7.85.0).
inline constexpr unsigned kLeastCurlVersion = 0x075500;

// Loads libcurl (once), checks its version and runs curl_global_init. Null
// when it cannot be loaded or is too old; curlLoadError() then tells why.
const CurlLibrary* loadCurl();
const std::string& curlLoadError();

// The loaded table; only valid after loadCurl() succeeded.
const CurlLibrary& curl();

}  // namespace dorivane::client::detail
