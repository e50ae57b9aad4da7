#pragma once
// Running a child to its end with both outputs captured whole, for callers that want the result
// rather than a stream (one-off terminal commands, git). Blocks the calling thread until the
// child has exited and been reaped; any thread, no locks, no threads of its own.
#include <expected>
#include <string>

#include "runner/spawn.hpp"

namespace keldora::runner {

struct CapturedRun {
  std::string out;                        // standard output, raw bytes
  std::string err;                        // standard error, raw bytes
  std::expected<ExitStatus, int> status;  // the error: waitpid's errno
};

// Spawns with `options`, reads both pipes to end of file together (so that a child filling one
// pipe never waits for us to read the other), then reaps the child. The error is the spawn's.
[[nodiscard]] std::expected<CapturedRun, int> run_captured(SpawnOptions options);

}  // namespace keldora::runner
