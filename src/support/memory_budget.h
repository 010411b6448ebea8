// A budget for the answer text the process holds in memory: the bodies being
// received and escaped, and the answers waiting to be written.
//
// An answer body of 8 MiB escapes to as much as 48 MiB (a body of "<" becomes
// "\u003c" six times over), so a few hundred large answers at once would need
// gigabytes. Whoever holds such text takes a Charge for it; whoever would
// make it grow beyond what is small reserves the most it can grow to first
// (Charge::tryGrowTo) and, when the budget has no room for that, waits (the
// HTTP client pauses the transfer) until a release makes room and the budget
// calls the listeners it was given. A reservation covers a whole answer, so
// a transfer once let in never waits for room again: the texts being
// received cannot fill the budget between them and wait for each other.
// Text that is small is not held back (the callers decide what is small),
// so a ping or a small answer never waits behind the large ones; the budget
// can thus be passed by a margin of small texts.
//
// Thread-safe: charges and releases come from any thread; listeners are
// called on the thread whose release made room, and must be short.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace dorivane {

class MemoryBudget {
 public:
  static constexpr std::size_t kDefaultLimit = std::size_t{512} * 1024 * 1024;

  explicit MemoryBudget(std::size_t limit = kDefaultLimit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A share of the budget, given back when it is destroyed. Move-only.
  class Charge {
   public:
    Charge() = default;
    explicit Charge(MemoryBudget* budget, std::size_t bytes = 0) : budget_(budget) { resize(bytes); }
    Charge(Charge&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) {
      o.budget_ = nullptr;
      o.bytes_ = 0;
    }
    Charge& operator=(Charge&& o) noexcept {
      if (this != &o) {
        resize(0);
        budget_ = o.budget_;
        bytes_ = o.bytes_;
        o.budget_ = nullptr;
        o.bytes_ = 0;
      }
      return *this;
    }
    ~Charge() { resize(0); }

    // Makes the share `bytes`, taking or giving back the difference.
    void resize(std::size_t bytes) {
      if (budget_ == nullptr || bytes == bytes_) return;
      if (bytes > bytes_)
        budget_->take(bytes - bytes_);
      else
        budget_->giveBack(bytes_ - bytes);
      bytes_ = bytes;
    }
    // Grows the share to `bytes` only if the budget has room for all of it;
    // false (and the caller then counts as waiting) when it has not.
    bool tryGrowTo(std::size_t bytes) {
      if (budget_ == nullptr || bytes <= bytes_) return true;
      if (!budget_->tryTake(bytes - bytes_)) return false;
      bytes_ = bytes;
      return true;
    }
    std::size_t bytes() const { return bytes_; }

   private:
    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(); }
  // The highest use so far.
  std::size_t peak() const { return peak_.load(); }

  // Registers fn to be called whenever room is made for a waiting caller;
  // the id is for removeListener.
  std::uint64_t addListener(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    listeners_.emplace(++nextListener_, std::move(fn));
    return nextListener_;
  }
  // After it returns, the listener is not running and is not called again.
  void removeListener(std::uint64_t id) {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  }

 private:
  void take(std::size_t n) { notePeak(used_.fetch_add(n) + n); }
  // Takes n if the use stays within the limit. When it would not, the caller
  // is taken to wait: the release that next makes room calls the listeners.
  bool tryTake(std::size_t n) {
    for (int pass = 0; pass < 2; ++pass) {
      std::size_t used = used_.load();
      while (used + n <= limit_)
        if (used_.compare_exchange_weak(used, used + n)) {
          notePeak(used + n);
          return true;
        }
      // A release between the check and the mark would not see the mark:
      // look once more after setting it.
      waiting_.store(true);
    }
    return false;
  }
  void notePeak(std::size_t now) {
    std::size_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
  }
  void giveBack(std::size_t n) {
    used_.fetch_sub(n);
    if (waiting_.exchange(false)) {
      std::lock_guard lock(mu_);
      for (auto& [id, fn] : listeners_) fn();
    }
  }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> waiting_{false};
  std::mutex mu_;
  std::map<std::uint64_t, std::function<void()>> listeners_;  // guarded by mu_
  std::uint64_t nextListener_ = 0;                            // guarded by mu_
};

}  // namespace dorivane
