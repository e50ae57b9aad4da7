/*
 * Trims and hashes the ids that name a service, and hands a process from its chain to stops,
 * counting the stops that are using it so that release can wait for them.
 */
#include "runner/service_key.hpp"

#include "runner/text.hpp"

namespace keldora::runner {

ServiceKey::ServiceKey(std::string_view project, std::string_view service)
    : project_id(trim_whitespace(project)), service_id(trim_whitespace(service)) {}

size_t ServiceKeyHash::operator()(const ServiceKey& key) const {
  const size_t h = std::hash<std::string>{}(key.project_id);
  return h ^
         (std::hash<std::string>{}(key.service_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool ProcessSlot::store(const ProcessInfo& info) {
  std::lock_guard lock(mutex_);
  if (stop_requested_) return false;
  info_ = info;
  return true;
}

std::optional<ProcessInfo> ProcessSlot::begin_stop() {
  std::lock_guard lock(mutex_);
  stop_requested_ = true;
  // Counted only when there is a command, so end_stop must be called only then; an extra call
  // would take the count below zero and release would block.
  if (info_) ++stops_in_progress_;
  return info_;
}

void ProcessSlot::end_stop() {
  {
    std::lock_guard lock(mutex_);
    --stops_in_progress_;
  }
  stops_done_.notify_all();
}

void ProcessSlot::release() {
  std::unique_lock lock(mutex_);
  stops_done_.wait(lock, [this] { return stops_in_progress_ == 0; });
  info_.reset();
}

std::optional<ProcessInfo> ProcessSlot::current() const {
  std::lock_guard lock(mutex_);
  return info_;
}

bool ProcessSlot::stop_requested() const {
  std::lock_guard lock(mutex_);
  return stop_requested_;
}

}  // namespace keldora::runner
