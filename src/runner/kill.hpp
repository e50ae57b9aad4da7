#pragma once
// Stopping a service's processes: interrupt, wait up to 750 ms, terminate, wait up to 500 ms,
// kill, ending early as soon as nothing is left. What is stopped is one of:
//
// - cgroups (a run's own cgroup, when Keldora has a delegated subtree): every process in them
//   and in the cgroups below, the kill being cgroup.kill; nothing is left once none of them is
//   populated. A process that moved itself to another cgroup is not the service's and is never
//   signalled, whatever its process group or environment.
// - the process group of the running command (when it has a usable one, else its own pid) and
//   every process of this user whose service marker the caller picks: descendants that left the
//   group with setsid or a double fork, or what an earlier instance left running. A process that
//   now lives in another cgroup than the one it started in (the service marker's companion
//   variable, or `home_cgroup` for the group) is spared.
//
// The caller guarantees that the command's process, when given, is not reaped before this
// returns (the chain waits for the stop before it reaps), so its pid and group id cannot be
// reused meanwhile. Every other process is signalled only through a pidfd opened while it was
// seen to qualify, so a reused pid is never signalled. A process that is already gone is
// success, not an error. Group 1, our own group and a missing group are never signalled.
//
// Blocks the calling thread for up to about 1.25 s (2.25 s with cgroups, which also wait for the
// kill to take effect): a worker thread, or the main thread at shutdown; no thread of its own.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/process.hpp"
#include "runner/service_marker.hpp"

namespace keldora::runner {

// Decides from a process's marker whether the stop is about it.
using MarkerFilter = std::function<bool(std::string_view marker)>;

struct StopTargets {
  std::optional<ProcessInfo> command = {};  // the running command, unreaped
  MarkerFilter marked = {};                 // empty: marked processes are not looked for
  // The cgroup the command's group started in (cgroup_of's text): members that live elsewhere
  // now are spared. Nothing: the whole group.
  std::optional<std::string> home_cgroup = {};
  std::vector<std::filesystem::path> cgroups = {};  // every process in these and below
};

struct StopResult {
  size_t processes = 0;  // distinct processes found alive and signalled
  int error = 0;         // the first failure to signal (EPERM...), 0 when none
};

[[nodiscard]] StopResult stop_processes(const StopTargets& targets);

// The process is leaving at once (a second Ctrl-C): from now on every stop, those under way
// included, goes on to the next signal without its grace period.
void hurry_every_stop();

// Stops everything of one service run: its cgroup, or (without one) `command`'s group
// (unreaped) and the processes carrying the run's marker; also `earlier` cgroups of the same
// service (runs that ended with processes left in them). Failures are logged.
void stop_service_processes(const std::optional<ProcessInfo>& command, const ServiceRun& run,
                            const std::vector<std::filesystem::path>& earlier = {});

// The group procedure for one command, as stop_processes without markers. The error is an errno.
using KillResult = std::expected<void, int>;
[[nodiscard]] KillResult kill_process_sync(const ProcessInfo& info);

// Whether the group procedure applies (exposed for tests: signalling group 1 must never happen).
[[nodiscard]] bool has_usable_group(const ProcessInfo& info);

}  // namespace keldora::runner
