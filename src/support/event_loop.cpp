#include "support/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

namespace dorivane {

namespace {

// The wake-up descriptor's slot in the epoll data.
constexpr std::uint32_t kWakeSlot = 0xFFFFFFFF;
// An upper bound on one wait; every event that matters ends it sooner.
constexpr int kMaxWaitMs = 1000;

thread_local EventLoop* tCurrent = nullptr;

std::uint64_t pack(std::uint32_t slot, int fd) {
  return (static_cast<std::uint64_t>(slot) << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::EventLoop() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || wake_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = pack(kWakeSlot, wake_);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    close(wake_);
    wake_ = -1;
  }
}

EventLoop::~EventLoop() {
  runTasks();
  runOnceTasks();
  if (wake_ >= 0) close(wake_);
  if (epoll_ >= 0) close(epoll_);
}

void EventLoop::join(Party* p) {
  if (std::find(parties_.begin(), parties_.end(), p) == parties_.end()) parties_.push_back(p);
}

void EventLoop::leave(Party* p) {
  // Slots stay where they are: events already taken from epoll name them.
  for (auto& slot : parties_)
    if (slot == p) slot = nullptr;
}

bool EventLoop::watch(int fd, std::uint32_t events, Party* p) {
  const auto it = std::find(parties_.begin(), parties_.end(), p);
  if (it == parties_.end() || fd < 0) return false;
  const std::uint64_t data = pack(static_cast<std::uint32_t>(it - parties_.begin()), fd);
  if (static_cast<std::size_t>(fd) >= entries_.size()) entries_.resize(static_cast<std::size_t>(fd) + 1);
  Entry& e = entries_[static_cast<std::size_t>(fd)];
  // A parked descriptor may have been closed since (which took it out of the
  // set) and its number reused: only an entry in use, or one kept by an owner
  // that forgets it before closing it, is trusted as it is.
  if (e.added && (!e.parked || e.kept) && e.data == data && e.events == events) {
    e.parked = e.kept = false;
    return true;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  // The entry may be stale (the descriptor was closed and its number reused):
  // a refused change falls back to adding.
  if (!(e.added && epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) && epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0 &&
      !(errno == EEXIST && epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0)) {
    e = Entry{};
    return false;
  }
  e = Entry{data, events, true, false, false};
  return true;
}

void EventLoop::unwatch(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= entries_.size()) return;
  Entry& e = entries_[static_cast<std::size_t>(fd)];
  if (e.added) e.parked = true;
}

void EventLoop::keep(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= entries_.size()) return;
  Entry& e = entries_[static_cast<std::size_t>(fd)];
  if (e.added) e.parked = e.kept = true;
}

void EventLoop::forget(int fd) {
  // An entry not added is not trusted by watch whatever else it holds.
  if (fd >= 0 && static_cast<std::size_t>(fd) < entries_.size() && entries_[static_cast<std::size_t>(fd)].added)
    remove(fd);
}

void EventLoop::remove(int fd) {
  if (fd >= 0 && static_cast<std::size_t>(fd) < entries_.size()) entries_[static_cast<std::size_t>(fd)] = Entry{};
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::post(Task task) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = tasks_.empty();
    tasks_.push_back(std::move(task));
    pending_.store(true, std::memory_order_release);
  }
  // The loop thread sees pending_ before it next waits; another thread wakes
  // it, once per batch of tasks.
  if (first && !onLoopThread()) wake();
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  // A full counter (EAGAIN) still leaves the eventfd readable.
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

bool EventLoop::runTasks() {
  if (!pending_.load(std::memory_order_acquire)) return false;
  std::vector<Task> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(tasks_);
    pending_.store(false, std::memory_order_release);
  }
  for (auto& t : batch) t();
  return true;
}

EventLoop* EventLoop::current() { return tCurrent; }

void EventLoop::runOnceTasks() {
  // A task may give another: it runs too, before the wait.
  while (!once_.empty()) {
    runningOnce_.swap(once_);
    for (auto& t : runningOnce_) t();
    runningOnce_.clear();
  }
}

void EventLoop::runOnce(std::optional<Clock::time_point> limit) {
  ++depth_;
  EventLoop* const outer = std::exchange(tCurrent, this);
  // Tasks change what the caller waits for: after them the turn only looks
  // for events, so that the caller sees the change at once.
  const bool ran = runTasks();

  int waitMs = kMaxWaitMs;
  if (ran || pending_.load(std::memory_order_acquire)) {
    waitMs = 0;
  } else {
    std::optional<Clock::time_point> until = limit;
    // By index here and below: a party's call may add a party, which can move
    // the vector.
    for (std::size_t i = 0; i < parties_.size(); ++i) {  // NOLINT(modernize-loop-convert)
      if (parties_[i] == nullptr) continue;
      if (auto d = parties_[i]->deadline(); d && (!until || *d < *until)) until = d;
    }
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, kMaxWaitMs));
    }
  }

  for (std::size_t i = 0; i < parties_.size(); ++i)  // NOLINT(modernize-loop-convert)
    if (parties_[i] != nullptr) parties_[i]->beforeWait();
  runOnceTasks();
  std::array<epoll_event, 256> events;
  const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), waitMs);
  for (int i = 0; i < n; ++i) {
    const auto slot = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
    const int fd = static_cast<int>(static_cast<std::uint32_t>(events[i].data.u64));
    if (slot == kWakeSlot) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = read(wake_, &count, sizeof count);
      continue;
    }
    // A parked descriptor with an event (a kept-alive connection the server
    // closed, say) leaves the set now; nobody is waiting for it.
    const auto at = static_cast<std::size_t>(fd);
    if (at < entries_.size() && entries_[at].parked && entries_[at].data == events[i].data.u64) {
      remove(fd);
      continue;
    }
    if (slot < parties_.size() && parties_[slot] != nullptr) parties_[slot]->ready(fd, events[i].events);
  }
  // By index: a turn may add a party.
  for (std::size_t i = 0; i < parties_.size(); ++i)  // NOLINT(modernize-loop-convert)
    if (parties_[i] != nullptr) parties_[i]->turn();
  // What the events and turns gave for before the wait goes now, on this
  // thread, rather than at the next turn's wait, which may never come.
  runOnceTasks();
  tCurrent = outer;
  --depth_;
}

}  // namespace dorivane
