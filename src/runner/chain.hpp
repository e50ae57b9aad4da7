#pragma once
// Running one service's chain of commands: every command but the last is a setup command that
// must exit 0 before the next starts; the last is the long-lived command, which runs until it
// exits or the service is stopped. The chain reports through `service-status` and `service-log`
// (service_events.hpp) and stores statuses through `update_status`.
//
// Before its first command the chain waits until every service it depends on is ready (the
// progress board); one that cannot become ready ends the chain with "not started: db failed".
// Once the long-lived command runs, the service's readiness check (readiness.hpp) runs on a
// thread of its own until it passes, times out ("degraded", the run goes on) or the command
// ends; the chain joins it before the run's end status. A run that ended is started again as
// the service's restart policy says (restart_policy.hpp), after a delay a stop cuts short.
//
// Stopping: the chain itself never signals a command that a stop has reached; it waits for the
// command to exit, and the stop (ServiceRunner::stop) ends the command's group and marked
// descendants. Each command sits in the ProcessSlot from its start until it has exited, and is
// reaped only once no stop is signalling it. A command that starts after a stop was requested
// is stopped by the chain the same way.
//
// Threads: the chain runs on its own thread (ServiceRunner starts it). Each command gets two
// reader threads (stdout, stderr) that the chain joins before it says how the command ended, so
// "Process stopped" and "Process exited successfully" follow every output line. Readers still
// busy a few seconds after the command exits (a descendant holds the pipe) are told to give up,
// as they are at shutdown. The long-lived command also gets a stop watcher thread, which the
// chain joins after `complete` (that drops the stop flag's sender, which ends the watcher). No
// lock of the chain is held across a wait. No exception leaves a chain, reader or watcher thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "db/records.hpp"
#include "runner/env_file.hpp"
#include "runner/progress_board.hpp"
#include "runner/readiness.hpp"
#include "runner/restart_policy.hpp"
#include "runner/service_events.hpp"
#include "runner/service_key.hpp"
#include "runner/service_marker.hpp"
#include "runner/stop_flag.hpp"

namespace keldora::runner {

struct CommandOutcome {
  enum class Kind { kSucceeded, kStopped, kFailed };
  Kind kind;
  std::optional<int> exit_code;  // kFailed only, when the command exited with a code
};

// What ServiceRunner::start hands to a chain; owned by the chain from then on.
struct ChainInputs {
  std::function<void(const ServiceKey&)> complete;  // removes the registry entry
  AppHandle app;
  std::string project_id;  // trimmed
  db::Service service;     // a copy: edits made while the chain runs count at the next start
  ServiceKey key;
  std::shared_ptr<ProcessSlot> process_slot;
  StopReceiver stop;
  ServiceRun run;                   // the marker and cgroup of every process of this run
  std::stop_token readers_give_up;  // requested once the runner shuts down
  std::shared_ptr<ProgressBoard> board;
  RestartTiming restart_timing;
};

// Every status of one service's chain goes through here, so that each carries the restart count
// and the progress board agrees with what was sent. Used by the chain and its readiness thread.
class StatusReporter {
 public:
  StatusReporter(const AppHandle& app, std::string_view project_id, const ServiceKey& key,
                 ProgressBoard& board)
      : app_(app), project_id_(project_id), key_(key), board_(board) {}

  // Sends the status; `store` also writes it to the database.
  void report(std::string_view status, std::optional<std::string_view> message, StatusPhase phase,
              StatusExtras extras = {}, bool store = false, bool ready = false);
  void set_restarts(uint64_t restarts) { restarts_ = restarts; }
  [[nodiscard]] const AppHandle& app() const { return app_; }

 private:
  const AppHandle& app_;
  std::string_view project_id_;
  const ServiceKey& key_;
  ProgressBoard& board_;
  uint64_t restarts_ = 0;
};

// What the long-lived command's readiness check needs beyond the command's context.
struct ReadinessPlan {
  const std::optional<db::Readiness>& check;
  std::optional<uint16_t> port;
  std::chrono::steady_clock::time_point run_started;
};

// One command of a chain, as the per-command procedures see it.
struct CommandContext {
  const AppHandle& app;
  std::string_view project_id;
  std::string_view service_id;
  std::string_view command;  // untrimmed, as stored
  size_t index;
  size_t total;
  const std::optional<std::string>& directory;
  const Variables& variables;  // the service's own, read at this start
  const StopReceiver& stop;
  ProcessSlot& slot;
  const ServiceRun& run;
  std::stop_token readers_give_up;
  StatusReporter& status;
  int64_t log_run = 0;                    // the run's number in the stored output
  LogReadiness* log_readiness = nullptr;  // fed every output line while it has not matched
};

// Runs the chain to its end, then calls `inputs.complete`.
void run_service_chain(ChainInputs inputs);

[[nodiscard]] CommandOutcome run_setup_command(const CommandContext& context);
// `watcher` receives the stop watcher thread unless it has one already; the caller joins it once
// the sender is gone. The service counts as ready once the command runs and `readiness`'s check
// (if any) has passed.
[[nodiscard]] CommandOutcome run_long_lived_command(const CommandContext& context,
                                                    const ReadinessPlan& readiness,
                                                    std::thread& watcher);

}  // namespace keldora::runner
