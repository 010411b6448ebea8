#include "support/cpu.h"

namespace dorivane {

bool hasAvx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  // Asked once, whenever the first caller comes (a static initializer of
  // another file may be first): the feature bits are filled in beforehand.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
#else
  return false;
#endif
}

}  // namespace dorivane
