#pragma once
// The identity of a running service, and the slot through which a stop finds its process.
#include <condition_variable>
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

// The running command's identity (a setup command's or the long-lived one's), shared by the
// chain, which fills and empties it, and by a stop, which reads it. It also keeps the two apart
// in time: once a stop has the command, the chain does not reap it until that stop is done, so
// neither the pid nor the group id can be reused by another process while the stop signals them.
// Thread-safe; the mutex is never held across a signal or a wait for a process.
class ProcessSlot {
 public:
  // Stores the command, unless a stop was requested before: then nothing is stored and the
  // caller must stop the command itself (false).
  [[nodiscard]] bool store(const ProcessInfo& info);
  // Marks the service as stopping (for good) and returns the command to stop, if any; the caller
  // must then call end_stop() once done signalling.
  [[nodiscard]] std::optional<ProcessInfo> begin_stop();
  void end_stop();
  // Blocks until no stop is signalling the command, then empties the slot. The chain calls this
  // after the command exits and before it reaps it.
  void release();
  [[nodiscard]] bool stop_requested() const;
  // The command in the slot right now, if any (for listings; never for signalling).
  [[nodiscard]] std::optional<ProcessInfo> current() const;

 private:
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable stops_done_;
  std::optional<ProcessInfo> info_;
  bool stop_requested_ = false;
  int stops_in_progress_ = 0;
};

}  // namespace keldora::runner
