#pragma once
// The core's one registry of running services. A service counts as running from `start` until
// its chain has wound down and called `complete`; at most one chain runs per service.
//
// Locks: `Registry::mutex` guards the map and the chain threads; it is held only for lookups,
// inserts and removals (and while `start` creates the chain thread), never while a process is
// terminated or awaited. Each entry's ProcessSlot has its own mutex, taken after the registry
// mutex has been released. Every operation is thread-safe; `stop` and `stop_all` block for the
// termination of a long-lived command (about 0.75–1.25 s each), which runs on the task pool.
//
// Lifetime: the destructor stops whatever still runs, lets the chains finish their output for a
// short grace period, then makes their pipe readers give up (a pipe held open by a process that
// left its group must not hang the application's exit) and joins every chain thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "lib/event_sink.hpp"
#include "lib/task_pool.hpp"
#include "runner/service_key.hpp"

namespace keldora::db {
class Database;
}

namespace keldora::runner {

enum class RunnerError { kAlreadyRunning, kNotRunning, kNoCommands };

// "service is already running", "service is not running", "service has no commands to execute".
[[nodiscard]] std::string_view display(RunnerError error);

class ServiceRunner {
 public:
  ServiceRunner(db::Database& db, EventSink& events, TaskPool& pool);
  ~ServiceRunner();
  ServiceRunner(const ServiceRunner&) = delete;
  ServiceRunner& operator=(const ServiceRunner&) = delete;

  // Registers the service and starts its chain thread; returns without waiting for any command.
  // Throws std::system_error only when no thread can be created.
  [[nodiscard]] std::expected<void, RunnerError> start(std::string_view project_id,
                                                       const db::Service& service);
  // Sets the stop flag and, while a long-lived command runs, terminates its process group. The
  // entry stays until the chain has wound down. The only error is kNotRunning.
  [[nodiscard]] std::expected<void, RunnerError> stop(std::string_view project_id,
                                                      std::string_view service_id);
  void complete(const ServiceKey& key);
  [[nodiscard]] std::vector<std::string> running_for_project(std::string_view project_id) const;
  // Stops every registered service, one after another; does not wait for the chains.
  void stop_all();

  // Blocks until nothing is registered any more; false on timeout. For tests and shutdown.
  bool wait_until_idle(std::chrono::milliseconds timeout);

 private:
  struct Registry;
  db::Database& db_;
  EventSink& events_;
  TaskPool& pool_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace keldora::runner
