#pragma once
// Running one service's chain of commands: every command but the last is a setup command that
// must exit 0 before the next starts; the last is the long-lived command, which runs until it
// exits or the service is stopped. The chain reports through `service-status` and `service-log`
// (service_events.hpp) and stores statuses through `update_status`.
//
// Threads: the chain runs on its own thread (ServiceRunner starts it). Each command gets two
// reader threads (stdout, stderr) that the chain joins before it says how the command ended, so
// "Process stopped" and "Process exited successfully" follow every output line. The long-lived
// command also gets a stop watcher thread, which the chain joins after `complete` (that drops
// the stop flag's sender, which ends the watcher). No lock of the chain is held across a wait.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/records.hpp"
#include "runner/service_events.hpp"
#include "runner/service_key.hpp"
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
  int cancel_readers_fd = -1;  // readable once the runner shuts down: readers give up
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
  const StopReceiver& stop;
  int cancel_readers_fd;
};

// Runs the chain to its end, then calls `inputs.complete`.
void run_service_chain(ChainInputs inputs);

[[nodiscard]] CommandOutcome run_setup_command(const CommandContext& context);
// `watcher` receives the stop watcher thread; the caller joins it once the sender is gone.
[[nodiscard]] CommandOutcome run_long_lived_command(const CommandContext& context,
                                                    ProcessSlot& process_slot,
                                                    std::thread& watcher);

}  // namespace keldora::runner
