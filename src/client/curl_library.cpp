// Opening libcurl at run time and resolving the functions the client uses.
#include "client/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include "support/shared_library.h"

namespace dorivane::client::detail {

namespace {

// Fills one process-wide table of libcurl function pointers on the first loadCurl() call. That
// call runs the loader, which opens the library, resolves each entry by name and initialises
// libcurl; the first failure stops it and leaves a text for curlLoadError(). Callers go through
// loadCurl() before using curl(), which hands out the table unchecked.
CurlLibrary library{};
bool loaded = false;
std::string loadErrorText;
std::once_flag loadOnce;

}  // namespace

template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot) {
  return resolveFunction(handle, name, slot, loadErrorText, "libcurl");
}

// A struct because CurlLibrary befriends it: the variadic setopt and getinfo slots are private.
struct CurlLoader {
  static void load();
};

void CurlLoader::load() {
  // The run-time name of the library; the development link name as a fallback.
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) handle = ::dlopen("libcurl.so", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps its text per thread
    loadErrorText = std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown error");
    return;
  }
  CurlLibrary& l = library;
#define DORIVANE_RESOLVE(field) \
  if (!resolve(handle, "curl_" #field, l.field)) return
  DORIVANE_RESOLVE(global_init);
  DORIVANE_RESOLVE(free);
  DORIVANE_RESOLVE(easy_init);
  DORIVANE_RESOLVE(easy_cleanup);
  DORIVANE_RESOLVE(easy_reset);
  DORIVANE_RESOLVE(easy_setopt);
  DORIVANE_RESOLVE(easy_getinfo);
  DORIVANE_RESOLVE(easy_pause);
  DORIVANE_RESOLVE(easy_strerror);
  DORIVANE_RESOLVE(easy_header);
  DORIVANE_RESOLVE(multi_init);
  DORIVANE_RESOLVE(multi_cleanup);
  DORIVANE_RESOLVE(multi_setopt);
  DORIVANE_RESOLVE(multi_add_handle);
  DORIVANE_RESOLVE(multi_remove_handle);
  DORIVANE_RESOLVE(multi_socket_action);
  DORIVANE_RESOLVE(multi_assign);
  DORIVANE_RESOLVE(multi_info_read);
  DORIVANE_RESOLVE(multi_strerror);
  DORIVANE_RESOLVE(slist_append);
  DORIVANE_RESOLVE(slist_free_all);
  DORIVANE_RESOLVE(url);
  DORIVANE_RESOLVE(url_cleanup);
  DORIVANE_RESOLVE(url_dup);
  DORIVANE_RESOLVE(url_set);
  DORIVANE_RESOLVE(url_get);
  DORIVANE_RESOLVE(url_strerror);
  DORIVANE_RESOLVE(version_info);
#undef DORIVANE_RESOLVE
  // Options are not symbols: an older libcurl would refuse them one by one
  // at the first exchange. CURLOPT_PROTOCOLS_STR is the newest in use.
  const curl_version_info_data* v = l.version_info(CURLVERSION_NOW);
  if (v == nullptr || v->version_num < kLeastCurlVersion) {
    loadErrorText = std::string("libcurl ") +
                    (v != nullptr && v->version != nullptr ? v->version : "of unknown version") +
                    " is older than 7.85.0, the least this program works with (CURLOPT_PROTOCOLS_STR)";
    return;
  }
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loadErrorText = "libcurl failed to initialise";
    return;
  }
  loaded = true;  // the handle stays open for the life of the process
}

const CurlLibrary* loadCurl() {
  // A load that returns after failing also counts as done, so later calls give null without
  // retrying.
  std::call_once(loadOnce, &CurlLoader::load);
  return loaded ? &library : nullptr;
}

// Empty unless loading failed.
const std::string& curlLoadError() { return loadErrorText; }

const CurlLibrary& curl() { return library; }

}  // namespace dorivane::client::detail
