// Allocations that fail on demand, for the tests of what a failed allocation
// does: while a FailAllocationsAbove is alive on a thread, every operator new
// on that thread for more than its bytes throws std::bad_alloc, as it would
// on a machine out of memory. Other threads and other times allocate as
// usual.
//
// The header replaces the global operator new and delete, so it is included
// by exactly one file of a test program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace testing_support {

inline thread_local std::size_t failAbove = SIZE_MAX;

class FailAllocationsAbove {
 public:
  explicit FailAllocationsAbove(std::size_t bytes) : before_(failAbove) { failAbove = bytes; }
  ~FailAllocationsAbove() { failAbove = before_; }
  FailAllocationsAbove(const FailAllocationsAbove&) = delete;
  FailAllocationsAbove& operator=(const FailAllocationsAbove&) = delete;

 private:
  std::size_t before_;
};

inline void* allocate(std::size_t n) {
  if (n > failAbove) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace testing_support

// Every form whose memory the plain delete may free (the library frees the
// nothrow forms' that way); the aligned forms keep their own pairs.
void* operator new(std::size_t n) { return testing_support::allocate(n); }
void* operator new[](std::size_t n) { return testing_support::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return testing_support::allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return testing_support::allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
