#pragma once
// Threads for async commands and blocking jobs (process termination with its sleeps, opening
// pseudo-terminals, git runs). The pool grows a thread whenever a task arrives and none is idle,
// up to `max_threads`, because its tasks block for long stretches and must not starve each other;
// the expected scale is a few dozen threads. A thread idle for `idle_timeout` retires, so a burst
// leaves nothing behind. Long-lived work (service chains, pipe readers, terminal readers) uses
// dedicated threads, not the pool.
//
// Locking: one mutex guards the queue and the thread lists; no task runs under it, and no thread
// is joined under it (a retiring thread parks its own std::thread in `retired_`, joined later by
// whoever takes the list out).
//
// Shutting down: once `drain` or the destructor has begun, `submit` runs the task on the
// caller's thread, so a task that submits more work (a stop that kills a process) still
// completes and no thread is created that nobody joins.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keldora {

class TaskPool {
 public:
  struct Options {
    size_t max_threads = 128;
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  };

  TaskPool() : TaskPool(Options{}) {}
  explicit TaskPool(size_t max_threads) : TaskPool(Options{.max_threads = max_threads}) {}
  explicit TaskPool(Options options);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs every queued task, then joins the threads (however long the tasks take).
  ~TaskPool();

  // Thread-safe; never throws. Tasks must not throw (an escaping exception is swallowed and
  // logged). When no thread can be created the task waits for an existing one, or runs on the
  // caller when there is none.
  void submit(std::function<void()> task) noexcept;

  // Stops taking work (later submits run inline) and waits at most `grace` for the queued and
  // running tasks to end. True when they did and every thread is joined; false leaves the rest
  // running, and the pool must then outlive them (the caller leaks it on purpose).
  [[nodiscard]] bool drain(std::chrono::milliseconds grace);

  // Threads alive now (for the tests of retirement and of the soak benchmark).
  [[nodiscard]] size_t thread_count();

 private:
  void worker() noexcept;
  void join_all();
  // Takes the retired threads out under the lock; the caller joins them without it.
  std::vector<std::thread> take_retired();

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable idle_changed_;  // a task ended or a thread left
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> retired_;
  size_t idle_ = 0;
  size_t running_ = 0;  // tasks being run by workers
  bool stopping_ = false;
};

}  // namespace keldora
