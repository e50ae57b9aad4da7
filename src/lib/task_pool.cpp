#include "lib/task_pool.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "lib/log.hpp"

namespace keldora {
namespace {

void run_logged(std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    log::error("[Keldora] task failed: {}", e.what());
  } catch (...) {
    log::error("[Keldora] task failed");
  }
}

void join_each(std::vector<std::thread>& threads) noexcept {
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

}  // namespace

TaskPool::TaskPool(Options options)
    : max_threads_(options.max_threads == 0 ? 1 : options.max_threads),
      idle_timeout_(options.idle_timeout) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  join_all();
}

void TaskPool::join_all() {
  // A task still running may submit (inline now) but never adds a thread; swapping the lists out
  // under the lock until both are empty still covers a thread created just before stopping.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
      for (auto& t : retired_) threads.push_back(std::move(t));
      retired_.clear();
    }
    if (threads.empty()) return;
    join_each(threads);
  }
}

std::vector<std::thread> TaskPool::take_retired() {
  std::vector<std::thread> retired;
  retired.swap(retired_);
  return retired;
}

void TaskPool::submit(std::function<void()> task) noexcept {
  std::vector<std::thread> retired;
  bool inline_run = false;
  {
    std::lock_guard lock(mutex_);
    retired = take_retired();
    if (stopping_) {
      inline_run = true;
    } else {
      try {
        queue_.push_back(std::move(task));
      } catch (...) {
        inline_run = true;  // out of memory for the queue: the caller's thread is all we have
      }
      if (!inline_run && idle_ < queue_.size() && threads_.size() < max_threads_) {
        try {
          threads_.emplace_back([this] { worker(); });
        } catch (const std::exception& e) {
          log::warn("[Keldora] cannot start a pool thread: {}", e.what());
          if (threads_.empty()) {
            // Nobody would ever take it: run it here instead.
            task = std::move(queue_.back());
            queue_.pop_back();
            inline_run = true;
          }
        }
      }
    }
  }
  join_each(retired);
  if (inline_run) {
    run_logged(task);
    return;
  }
  wake_.notify_one();
}

bool TaskPool::drain(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  const bool done =
      idle_changed_.wait_for(lock, grace, [this] { return queue_.empty() && running_ == 0; });
  lock.unlock();
  if (!done) return false;
  join_all();
  return true;
}

size_t TaskPool::thread_count() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void TaskPool::worker() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    const bool woken =
        wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!woken) {
      // Idle too long: leave, parking our own handle for whoever joins next.
      const auto self = std::find_if(threads_.begin(), threads_.end(), [](const std::thread& t) {
        return t.get_id() == std::this_thread::get_id();
      });
      if (self != threads_.end()) {
        try {
          retired_.push_back(std::move(*self));
        } catch (...) {
          self->detach();  // no room to park it: it ends on its own, touching nothing of ours
        }
        threads_.erase(self);
      }
      break;
    }
    if (queue_.empty()) break;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    run_logged(task);
    task = nullptr;  // the task's captures go before we count it as done
    lock.lock();
    --running_;
    idle_changed_.notify_all();
  }
  idle_changed_.notify_all();
}

}  // namespace keldora
