/*
 * Queues messages under one mutex and joins them into size-limited JSON arrays.
 */
#include "shell/outbox.hpp"

namespace keldora::shell {

bool Outbox::push(std::string message, std::optional<uint64_t> generation) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that guards the queue, so no reload can slip in between. A dropped
  // message leaves `idle_` alone.
  if (generation && *generation != generation_) return false;
  queue_.push_back(std::move(message));
  const bool wake = idle_;
  idle_ = false;
  return wake;
}

std::optional<std::string> Outbox::take_batch() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    idle_ = true;
    return std::nullopt;
  }
  std::string batch = "[";
  size_t count = 0;
  while (!queue_.empty() && count < limits_.max_messages) {
    const std::string& next = queue_.front();
    // The 2 covers the comma and the closing bracket; an oversized first message skips this test.
    if (count > 0 && batch.size() + next.size() + 2 > limits_.max_bytes) break;
    if (count > 0) batch += ',';
    batch += next;
    queue_.pop_front();
    ++count;
  }
  batch += ']';
  return batch;
}

void Outbox::next_generation() {
  std::lock_guard lock(mutex_);
  // `idle_` stays as it is: a consumer already woken will find the queue empty and set it.
  queue_.clear();
  ++generation_;
}

uint64_t Outbox::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

size_t Outbox::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace keldora::shell
