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

void ProcessSlot::store(const ProcessInfo& info) {
  std::lock_guard lock(mutex_);
  info_ = info;
}

std::optional<ProcessInfo> ProcessSlot::read() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void ProcessSlot::clear() {
  std::lock_guard lock(mutex_);
  info_.reset();
}

}  // namespace keldora::runner
