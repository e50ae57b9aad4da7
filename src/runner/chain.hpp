#pragma once
// Running one service's chain of commands: every command but the last is a setup command that
// must exit 0 before the next starts; the last is the long-lived command, which runs until it
// exits or the service is stopped. The chain reports through `service-status` and `service-log`
// (service_events.hpp) and stores statuses through `update_status`.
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
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "db/records.hpp"
#include "runner/env_file.hpp"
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
};

// Runs the chain to its end, then calls `inputs.complete`.
void run_service_chain(ChainInputs inputs);

[[nodiscard]] CommandOutcome run_setup_command(const CommandContext& context);
// `watcher` receives the stop watcher thread; the caller joins it once the sender is gone.
[[nodiscard]] CommandOutcome run_long_lived_command(const CommandContext& context,
                                                    std::thread& watcher);

}  // namespace keldora::runner
