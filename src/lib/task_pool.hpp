#pragma once
// Threads for async commands and blocking jobs (process termination with its sleeps, opening
// pseudo-terminals, git runs). The pool grows a thread whenever a task arrives and none is idle,
// up to `max_threads`, because its tasks block for long stretches and must not starve each other;
// the expected scale is a few dozen threads. Long-lived work (service chains, pipe readers,
// terminal readers) uses dedicated threads, not the pool.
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
  explicit TaskPool(size_t max_threads = 128);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs every queued task, then joins the threads.
  ~TaskPool();

  // Thread-safe. Tasks must not throw (an escaping exception is swallowed and logged).
  void submit(std::function<void()> task);

 private:
  void worker();

  const size_t max_threads_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace keldora
