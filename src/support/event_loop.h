// One epoll event loop that several parties share on one thread: the session
// watches its input here, the HTTP client its sockets, so reading a request,
// sending it, receiving the answer and writing the result all happen on one
// thread, without a wake-up of another thread in between.
//
// Threads. The loop belongs to the thread that called bind(); watch, unwatch,
// join, leave and runOnce are for that thread only (or for any one thread
// before the loop runs). post() and wake() may be called from any thread: a
// posted task runs on the loop thread at the start of a coming turn.
// beforeWaitOnce() is for the loop thread: such a task runs in the same turn
// (right before the wait, or at the turn's end when given after it), so that
// the work one turn holds back can be passed on together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace dorivane {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::move_only_function<void()>;

  // A user of the loop: gets the events of the descriptors it watches, and a
  // turn after every wait.
  class Party {
   public:
    // Events (EPOLLIN, EPOLLOUT, EPOLLHUP, ...) of a watched descriptor.
    virtual void ready(int fd, std::uint32_t events) = 0;
    // When the party next needs a turn without any event (a timer, work it
    // queued for itself); nullopt for no limit of its own.
    virtual std::optional<Clock::time_point> deadline() { return std::nullopt; }
    // Runs after each wait, once the events are handled.
    virtual void turn() {}
    // Runs right before each wait: the last moment to pass on work held back
    // during the turn (the session's output).
    virtual void beforeWait() {}

   protected:
    ~Party() = default;
  };

  EventLoop();
  ~EventLoop();  // runs the tasks still posted
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the epoll set or the wake-up descriptor could not be made.
  bool ok() const { return epoll_ >= 0 && wake_ >= 0; }

  // Makes the calling thread the loop thread.
  void bind() { owner_.store(std::this_thread::get_id(), std::memory_order_release); }
  bool onLoopThread() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
  // Inside runOnce, that is inside some party's callback or a task.
  bool turning() const { return depth_ > 0; }

  void join(Party* p);
  void leave(Party* p);  // its descriptors must be unwatched already
  // Adds fd to the set, or changes its events (0 pauses it). False with errno
  // set when epoll refuses fd (a regular file, /dev/null).
  bool watch(int fd, std::uint32_t events, Party* p);
  // Stops reporting fd's events. The descriptor stays in the epoll set,
  // parked, until it next has an event (or is closed, which removes it).
  // Watched again, it is changed anew (one epoll_ctl): its number may belong
  // to another descriptor by then.
  void unwatch(int fd);
  // Parks fd like unwatch, for an owner that calls forget before it closes
  // the descriptor: watched again with the same events, it costs no epoll_ctl
  // at all (a kept-alive socket going from one exchange to the next).
  void keep(int fd);
  // Drops fd from the set and from what the loop knows of its number: before
  // the descriptor is closed, or when its number is new.
  void forget(int fd);

  // One turn: the posted tasks; a wait for events that ends by `limit`, by the
  // nearest deadline of a party, or at once when tasks ran or are pending;
  // the events; then each party's turn.
  void runOnce(std::optional<Clock::time_point> limit = std::nullopt);

  // Any thread.
  void post(Task task);
  void wake();

  // The loop whose turn (runOnce) the calling thread is in; null outside one.
  static EventLoop* current();
  // Loop thread: runs `task` once, right before the loop next waits, and at
  // the latest before the turn it was given in ends (so, on this thread, even
  // when no turn follows). Given outside a turn, it runs in the next one.
  void beforeWaitOnce(Task task) { once_.push_back(std::move(task)); }

 private:
  bool runTasks();  // false when there were none
  void runOnceTasks();
  void remove(int fd);

  int epoll_ = -1;
  int wake_ = -1;  // eventfd
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;
  std::vector<Party*> parties_;  // slot numbers travel in the epoll data; a left party leaves a hole

  // What the epoll set holds for each descriptor, as far as this loop knows
  // (a closed descriptor leaves the set without telling it).
  struct Entry {
    std::uint64_t data = 0;    // the epoll data: slot and descriptor
    std::uint32_t events = 0;  // the events asked for
    bool added = false;        // in the set
    bool parked = false;       // unwatched, still in the set
    bool kept = false;         // parked by keep: its owner forgets it before closing it
  };
  std::vector<Entry> entries_;  // by descriptor

  std::vector<Task> once_;         // loop thread only: the tasks for before the wait
  std::vector<Task> runningOnce_;  // the ones running, their room kept from turn to turn

  std::mutex mu_;
  std::vector<Task> tasks_;  // guarded by mu_
  std::atomic<bool> pending_{false};
};

}  // namespace dorivane
