// What the statically linked libstdc++ gets when it asks for arc4random (see
// glibc_floor.cmake): the linker's --wrap=arc4random sends its reference
// here, so that the program does not need glibc 2.36. Same contract as the C
// library's: 32 random bits from the kernel's generator, never a failure
// (the process stops if the kernel has none to give).
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name the linker's --wrap expects
extern "C" std::uint32_t __wrap_arc4random() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::abort();
    }
  }
  return value;
}
