#pragma once
// Stopping a service's processes: interrupt, wait up to 750 ms, terminate, wait up to 500 ms,
// kill, ending early as soon as nothing is left. What is stopped is the process group of the
// running command (when it has a usable one, else its own pid) and every process of this user
// whose service marker the caller picks: descendants that left the group with setsid or a
// double fork, or what an earlier instance left running.
//
// The caller guarantees that the command's process, when given, is not reaped before this
// returns (the chain waits for the stop before it reaps), so its pid and group id cannot be
// reused meanwhile. Marked processes are signalled only through pidfds opened while their marker
// was read. A process that is already gone is success, not an error. Group 1, our own group and a
// missing group are never signalled.
//
// Blocks the calling thread for up to about 1.25 s (a worker thread, or the main thread at
// shutdown); no thread or pool of its own.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "runner/process.hpp"

namespace keldora::runner {

// Decides from a process's marker whether the stop is about it.
using MarkerFilter = std::function<bool(std::string_view marker)>;

struct StopTargets {
  std::optional<ProcessInfo> command;  // the running command, unreaped
  MarkerFilter marked;                 // empty: marked processes are not looked for
};

struct StopResult {
  size_t processes = 0;  // distinct processes found alive and signalled
  int error = 0;         // the first failure to signal (EPERM...), 0 when none
};

[[nodiscard]] StopResult stop_processes(const StopTargets& targets);

// The group procedure for one command, as stop_processes without markers. The error is an errno.
using KillResult = std::expected<void, int>;
[[nodiscard]] KillResult kill_process_sync(const ProcessInfo& info);

// Whether the group procedure applies (exposed for tests: signalling group 1 must never happen).
[[nodiscard]] bool has_usable_group(const ProcessInfo& info);

}  // namespace keldora::runner
