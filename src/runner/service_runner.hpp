#pragma once
// The core's one registry of running services. A service counts as running from `start` until
// its chain has wound down and called `complete`; at most one chain runs per service.
//
// Locks: `Registry::mutex` guards the map and the chain threads; it is held only for lookups,
// inserts and removals (and while `start` creates the chain thread), never while a process is
// terminated or awaited. Each entry's ProcessSlot has its own mutex, taken after the registry
// mutex has been released. Every operation is thread-safe; `stop` blocks the calling thread (a
// worker, or the main thread at shutdown) while it ends the service's processes (at most about
// 1.25 s, less when they go at the interrupt); `stop_all` stops every service at once.
//
// Each run of a service gets its own cgroup when the core has a delegated subtree, and a stop
// ends exactly what is in it (service_cgroups.hpp); otherwise every process of a service carries
// the service marker (service_marker.hpp) of this runner's owner, so a stop also ends
// descendants that left the group.
//
// Lifetime: the destructor stops whatever still runs, lets the chains finish their output for a
// short grace period, then makes their pipe readers give up (a pipe held open by a process that
// left its group must not hang the application's exit) and joins every chain thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "lib/event_sink.hpp"
#include "runner/restart_policy.hpp"
#include "runner/service_cgroups.hpp"
#include "runner/service_events.hpp"
#include "runner/service_key.hpp"
#include "runner/service_marker.hpp"
#include "runner/usage.hpp"

namespace keldora::db {
class Database;
}

namespace keldora::runner {

enum class RunnerError { kAlreadyRunning, kNotRunning, kNoCommands };

// "service is already running", "service is not running", "service has no commands to execute".
[[nodiscard]] std::string_view display(RunnerError error);

// One registered service as a listing shows it.
struct RunningService {
  std::string project_id;
  std::string service_id;
  std::optional<uint32_t> pid;  // the command running now (setup or long-lived), if any
  std::chrono::system_clock::time_point started;  // when `start` registered it
  StatusPhase phase = StatusPhase::kStarting;     // where its chain is (service_events.hpp)
  uint64_t restarts = 0;                          // restarts since `start`
};

class ServiceRunner {
 public:
  ServiceRunner(db::Database& db, EventSink& events, MarkerOwner owner, ServiceTracking tracking,
                RestartTiming restart_timing = {});
  ~ServiceRunner();
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  // Registers the service and starts its chain thread; returns without waiting for any command.
  // The chain waits for the services it depends on to be ready; starting them is the caller's
  // part (a dependency that is not running ends the chain with "not started: …").
  // Throws std::system_error only when no thread can be created.
  [[nodiscard]] std::expected<void, RunnerError> start(std::string_view project_id,
                                                       const db::Service& service);
  // Sets the stop flag, then ends the run's cgroup (and what earlier runs left in theirs), or
  // without one the running command's process group and every other process with this
  // service's marker (interrupt, terminate, kill). The entry stays until the chain has wound
  // down. The only error is kNotRunning.
  [[nodiscard]] std::expected<void, RunnerError> stop(std::string_view project_id,
                                                      std::string_view service_id);
  void complete(const ServiceKey& key);
  [[nodiscard]] std::vector<std::string> running_for_project(std::string_view project_id) const;
  // Every registered service, in no particular order.
  [[nodiscard]] std::vector<RunningService> running() const;
  // What the registered services (of one project, or all) cost right now (usage.hpp), in no
  // particular order. Blocks for one reading of /proc and the cgroups, at most every 2 s.
  [[nodiscard]] std::vector<ServiceUsage> usage(std::optional<std::string_view> project_id);
  [[nodiscard]] const ServiceTracking& tracking() const;
  // The data directory's tag in the markers of this core's services (service_marker.hpp).
  [[nodiscard]] const std::string& data_dir_tag() const { return data_dir_tag_; }
  // Stops every registered service, all at once (a thread each, or one after another when no
  // thread can be had); does not wait for the chains.
  void stop_all();

  // Blocks until nothing is registered any more; false on timeout. For tests and shutdown.
  bool wait_until_idle(std::chrono::milliseconds timeout);

 private:
  struct Registry;
  db::Database& db_;
  EventSink& events_;
  std::string data_dir_tag_;
  std::shared_ptr<Registry> registry_;
  UsageMeter meter_;
};

}  // namespace keldora::runner
