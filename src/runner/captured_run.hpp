#pragma once
// Running a child to its end with both outputs captured, for callers that want the result rather
// than a stream (one-off terminal commands, git). Blocks the calling thread until the child has
// exited and been reaped; any thread.
//
// Every run is bounded: the child leads a process group of its own, each output keeps only its
// newest `max_bytes`, and at the deadline, or when `close_captured_runs` is called (shutdown),
// the whole group gets SIGTERM, then SIGKILL after `grace`. The deadline and shutdown hold until
// the leader has ended, also when it closed both outputs long before (`exec >log 2>&1`). A group
// that was ended gets SIGKILL once more before its leader is reaped, for members that outlived
// the leader; the leader's zombie keeps the id ours until then.
//
// A run may instead be left to finish at shutdown (`OnClose::kFinish`): a change that must not
// stop half way, such as a checkout. Its deadline still holds. The operation it belongs to holds
// a `FinishingWork` for as long as it must not be cut short, and the process's exit waits for
// those (`wait_for_finishing_work`).
//
// The runs in flight are kept in one process-wide registry (a mutex, a list of wake-up
// descriptors and a count of finishing work; no lock is held while a run reads or waits).
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "runner/spawn.hpp"

namespace keldora::runner {

// What `close_captured_runs` does to a run.
enum class OnClose {
  kEnd,     // ended as at its deadline; new runs are refused while runs are closed
  kFinish,  // runs on to its end (or deadline), and may start while runs are closed
};

struct CaptureLimits {
  size_t max_bytes = size_t{8} << 20;  // per output; beyond it the oldest bytes are dropped
  std::chrono::milliseconds deadline = std::chrono::minutes(10);
  std::chrono::milliseconds grace = std::chrono::seconds(1);  // SIGTERM to SIGKILL
  OnClose on_close = OnClose::kEnd;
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
// child filling one pipe never waits for us to read the other) until both are at end of file and
// the leader has exited, or the group has been ended, then reaps the child. The error is the
// spawn's, or ECANCELED while runs are closed (`OnClose::kEnd` only).
[[nodiscard]] std::expected<CapturedRun, int> run_captured(SpawnOptions options,
                                                           const CaptureLimits& limits = {});

// Ends every run in flight as at its deadline, and makes new runs fail with ECANCELED until the
// matching `reopen_captured_runs` (calls nest). Returns at once; the runs end on their threads.
void close_captured_runs();
void reopen_captured_runs();

// Held by an operation whose runs must not be cut short, from before its first change until after
// its last (a branch switch: from the stash to the pop). Movable, not copyable.
class FinishingWork {
 public:
  // Fails with ECANCELED while runs are closed: work not yet begun does not begin at shutdown.
  [[nodiscard]] static std::expected<FinishingWork, int> begin();
  FinishingWork(FinishingWork&& other) noexcept;
  FinishingWork& operator=(FinishingWork&&) = delete;
  FinishingWork(const FinishingWork&) = delete;
  FinishingWork& operator=(const FinishingWork&) = delete;
  ~FinishingWork();

 private:
  FinishingWork() = default;
  bool held_ = true;
};

// Blocks until no `FinishingWork` is held, or `limit` has passed (then false). Any thread.
[[nodiscard]] bool wait_for_finishing_work(std::chrono::milliseconds limit);

}  // namespace keldora::runner
