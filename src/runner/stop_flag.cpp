/*
 * Holds a boolean and a change counter in a cell shared by one sender and its receivers. Sending
 * and closing update the cell and write to the registered descriptors under the mutex, then notify
 * blocked waiters after releasing it. Receivers compare counters rather than values, so sending
 * the same value again still counts as a change.
 */
#include "runner/stop_flag.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace keldora::runner {

namespace detail {
struct StopCell {
  std::mutex mutex;  // guards everything below
  std::condition_variable changed;
  bool value = false;
  uint64_t version = 0;
  bool closed = false;
  std::vector<int> wake_fds;

  // Called with `mutex` held.
  void wake_registered() {
    const uint64_t one = 1;
    // An eventfd write only fails when the counter would overflow, which cannot happen here.
    for (int fd : wake_fds) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};
}  // namespace detail

StopSender::StopSender() : cell_(std::make_shared<detail::StopCell>()) {}

StopSender::~StopSender() {
  {
    std::lock_guard lock(cell_->mutex);
    cell_->closed = true;
    cell_->wake_registered();
  }
  cell_->changed.notify_all();
}

void StopSender::send(bool value) {
  {
    std::lock_guard lock(cell_->mutex);
    cell_->value = value;
    ++cell_->version;
    cell_->wake_registered();
  }
  cell_->changed.notify_all();
}

StopReceiver StopSender::receiver() const {
  return StopReceiver(cell_);
}

bool StopReceiver::borrow() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->value;
}

bool StopReceiver::has_changed() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->version != seen_version_;
}

bool StopReceiver::changed() {
  std::unique_lock lock(cell_->mutex);
  cell_->changed.wait(lock, [&] { return cell_->version != seen_version_ || cell_->closed; });
  // The counter is tested before the closed state matters: a value sent just before closing still
  // yields true, and only the next call yields false.
  if (cell_->version == seen_version_) return false;
  seen_version_ = cell_->version;
  return true;
}

bool StopReceiver::register_wake_fd(int eventfd) const {
  std::lock_guard lock(cell_->mutex);
  // Checking and registering under one lock leaves no gap: a change comes either earlier, and is
  // refused here, or later, and writes to the descriptor.
  if (cell_->version != seen_version_ || cell_->closed) return false;
  cell_->wake_fds.push_back(eventfd);
  return true;
}

void StopReceiver::unregister_wake_fd(int eventfd) const {
  std::lock_guard lock(cell_->mutex);
  // Writes happen under this same mutex, so none reaches the descriptor through this cell once
  // this returns.
  std::erase(cell_->wake_fds, eventfd);
}

bool StopReceiver::closed() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->closed;
}

}  // namespace keldora::runner
