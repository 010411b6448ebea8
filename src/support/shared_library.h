// A function of a library opened with dlopen, as the pointer type its own
// declaration gives (the libraries the program opens only when a mode needs
// them: libcurl, libcrypto).
#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

namespace dorivane {

// Sets slot to the function `name` of the library `handle`; false when the
// library lacks it, with error saying so ("<library> lacks <name>").
template <class Fn>
bool resolveFunction(void* handle, const char* name, Fn& slot, std::string& error, std::string_view library) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    error = std::string(library) + " lacks " + name;
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

}  // namespace dorivane
