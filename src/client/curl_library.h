// libcurl, loaded when the first exchange needs it.
//
// The server must answer `initialize` at once and stay small while idle;
// libcurl brings in some thirty shared libraries (TLS, Kerberos, LDAP, SSH,
// IDN, ...) whose loading and relocation cost several milliseconds and
// megabytes at start. So the program does not link libcurl: the client opens
// it with dlopen on its first exchange and calls it through this table of
// function pointers, typed from libcurl's own declarations.
//
// Thread-safe: loading happens once (std::call_once); the table is read-only
// afterwards.
#pragma once

#define CURL_DISABLE_TYPECHECK  // calls go through pointers, not the checked macros
#include <curl/curl.h>

#include <string>

namespace dorivane::client::detail {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_header) easy_header;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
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
};

// Loads libcurl (once) and runs curl_global_init. Null when it cannot be
// loaded; loadError() then tells why.
const CurlLibrary* loadCurl();
const std::string& curlLoadError();

// The loaded table; only valid after loadCurl() succeeded.
const CurlLibrary& curl();

}  // namespace dorivane::client::detail
