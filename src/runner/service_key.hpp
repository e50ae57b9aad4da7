#pragma once
// The identity of a running service, and the slot through which a stop finds its process.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runner/process.hpp"

namespace keldora::runner {

struct ServiceKey {
  // Trims both ids (every Unicode white-space character at either end) and keeps copies.
  ServiceKey(std::string_view project, std::string_view service);

  std::string project_id;
  std::string service_id;

  bool operator==(const ServiceKey&) const = default;
};

struct ServiceKeyHash {
  size_t operator()(const ServiceKey& key) const;
};

// The long-lived command's identity while it runs, shared by the chain (which fills and empties
// it) and the registry entry (which a stop reads). Thread-safe; the mutex is held only for one
// read or write, never across a wait.
class ProcessSlot {
 public:
  void store(const ProcessInfo& info);
  [[nodiscard]] std::optional<ProcessInfo> read() const;
  void clear();

 private:
  mutable std::mutex mutex_;  // guards info_
  std::optional<ProcessInfo> info_;
};

inline void clear_process_slot(ProcessSlot& slot) {
  slot.clear();
}

}  // namespace keldora::runner
