#pragma once
// Terminating a child together with everything in its process group: interrupt, wait 750 ms,
// terminate, wait 500 ms, kill, checking in between whether anything is left. A process that is
// already gone is success, not an error. Group 1 (and a missing group) is never signalled; then
// only the pid is.
#include <expected>
#include <future>
#include <string>

#include "runner/process.hpp"

namespace keldora {
class TaskPool;
}

namespace keldora::runner {

// The error is an errno value (EPERM, or whatever else a signal call returned).
using KillResult = std::expected<void, int>;

// Blocks the calling thread for up to about 1.25 s; never call it on the main thread.
[[nodiscard]] KillResult kill_process_sync(const ProcessInfo& info);

// Runs kill_process_sync on the task pool; the error is its text (or the pool failure's).
[[nodiscard]] std::future<std::expected<void, std::string>> kill_process(TaskPool& pool,
                                                                         ProcessInfo info);

// Whether the group procedure applies (exposed for tests: signalling group 1 must never happen).
[[nodiscard]] bool has_usable_group(const ProcessInfo& info);

}  // namespace keldora::runner
