#pragma once
// Running a child to its end with both outputs captured, for callers that want the result rather
// than a stream (one-off terminal commands, git). Blocks the calling thread until the child has
// exited and been reaped; any thread.
//
// Every run is bounded: the child leads a process group of its own, each output keeps only its
// newest `max_bytes`, and at the deadline, or when `close_captured_runs` is called (shutdown),
// the whole group gets SIGTERM, then SIGKILL after `grace`. The group is always signalled before
// its leader is reaped, so the id cannot belong to anyone else yet.
//
// The runs in flight are kept in one process-wide registry (a mutex and a list of wake-up
// descriptors; no lock is held while a run reads or waits).
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "runner/spawn.hpp"

namespace keldora::runner {

struct CaptureLimits {
  size_t max_bytes = size_t{8} << 20;  // per output; beyond it the oldest bytes are dropped
  std::chrono::milliseconds deadline = std::chrono::minutes(10);
  std::chrono::milliseconds grace = std::chrono::seconds(1);  // SIGTERM to SIGKILL
};

// Why the run ended.
enum class RunEnding { kExited, kDeadline, kCancelled };

struct CapturedRun {
  std::string out;     // standard output, raw bytes: the newest `max_bytes` of it
  std::string err;     // standard error, likewise
  size_t out_cut = 0;  // bytes dropped from the start of `out`
  size_t err_cut = 0;
  RunEnding ending = RunEnding::kExited;
  std::expected<ExitStatus, int> status;  // the error: waitpid's errno
};

// Spawns with `options` (always in a new process group), reads both pipes together (so that a
// child filling one pipe never waits for us to read the other) until both are at end of file or
// the group has been ended, then reaps the child. The error is the spawn's, or ECANCELED while
// runs are closed.
[[nodiscard]] std::expected<CapturedRun, int> run_captured(SpawnOptions options,
                                                           const CaptureLimits& limits = {});

// Ends every run in flight as at its deadline, and makes new runs fail with ECANCELED until the
// matching `reopen_captured_runs` (calls nest). Returns at once; the runs end on their threads.
void close_captured_runs();
void reopen_captured_runs();

}  // namespace keldora::runner
