#pragma once
// Test helper: a main loop driven by hand, plus a Peer that records its transfers. Thread-safe
// scheduling, so replies from pool threads land here as they would on the GLib main loop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/peer.hpp"

namespace keldora::bridge::test_support {

class ManualLoop {
 public:
  Schedule schedule() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
      changed_.notify_all();
    };
  }
  // Runs tasks until none is left.
  void run() {
    while (auto task = next(std::chrono::milliseconds(0))) task();
  }
  // Runs tasks (waiting for more) until `done` holds; false on timeout.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (auto task = next(left)) task();
    }
    return true;
  }

 private:
  std::function<void()> next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return !tasks_.empty(); });
    if (tasks_.empty()) return {};
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    return task;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
};

// Records transfers. With `auto_finish`, each transfer completes at once (a fast page);
// otherwise the test calls finish() (a page busy with the batch).
class RecordingPeer final : public Peer {
 public:
  RecordingPeer(Schedule schedule, Outbox::Limits limits, bool auto_finish)
      : Peer(std::move(schedule), limits), auto_finish_(auto_finish) {}
  std::vector<std::string> transfers;
  std::function<void()> finish;

 protected:
  void transmit(std::string batch, std::function<void()> done) override {
    transfers.push_back(std::move(batch));
    if (auto_finish_) {
      done();
    } else {
      finish = std::move(done);
    }
  }

 private:
  bool auto_finish_;
};

}  // namespace keldora::bridge::test_support
