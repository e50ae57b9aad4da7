#pragma once
// Starting a child process: the one place that calls posix_spawnp. Service commands
// (`spawn_command`), one-off terminal commands and git runs all come through here and differ only
// in the options below.
//
// Every child starts with no blocked signals and every signal at its default action: this
// process has many threads with masks of their own, and whoever started it may have left signals
// ignored (a background job ignores SIGINT), none of which the child should inherit. Its standard
// output and standard error go to two pipes, created close-on-exec, whose read ends the caller
// gets; the environment is ours (or the one the options give) with `environment_overrides` set
// on top. Every descriptor above
// standard error is closed in the child, whether or not whoever opened it (a library) asked for
// close-on-exec.
//
// Reaping: `spawn_process` hands back a pid that the caller must reap exactly once (`reap`, or a
// `Child` of process.hpp). Thread-safe; no locks, no threads.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/unique_fd.hpp"

namespace keldora::runner {

// What the child's standard input is.
enum class ChildStdin { kNull, kInherited };

// Where the child's standard output and standard error go: two pipes for the caller to read, or
// both onto our own standard error (a helper process whose notes the user should see).
enum class ChildOutput { kPipes, kOurStderr };

struct SpawnOptions {
  std::string program;                        // looked up through PATH when it has no slash
  std::vector<std::string> args = {};         // after argv[0], which is `program`
  std::optional<std::string> directory = {};  // the child's working directory; otherwise ours
  ChildStdin stdin_source = ChildStdin::kNull;
  ChildOutput output = ChildOutput::kPipes;
  bool new_process_group = false;  // the child leads a group of its own (id = its pid)
  // "NAME=value" entries that replace any variable of the same name in our environment.
  std::vector<std::string> environment_overrides = {};
  // The child's whole environment ("NAME=value" each); otherwise ours. PATH lookup of `program`
  // still uses our PATH, so pass a path when the child's PATH differs.
  std::optional<std::vector<std::string>> environment = {};
};

struct SpawnedProcess {
  pid_t pid = -1;
  UniqueFd out;  // read end of the child's standard output (invalid with kOurStderr)
  UniqueFd err;  // read end of the child's standard error (invalid with kOurStderr)
};

struct ExitStatus {
  std::optional<int> code;    // the child exited
  std::optional<int> signal;  // the child was ended by this signal
  [[nodiscard]] bool success() const { return code == 0; }
};

// The error is the errno of the failed call (pipe2, a file action or posix_spawnp), e.g. ENOENT
// for a missing program or directory; then nothing is left open and no child exists.
[[nodiscard]] std::expected<SpawnedProcess, int> spawn_process(SpawnOptions options);

// Blocks until `pid` has ended and reaps it. The error is waitpid's errno.
[[nodiscard]] std::expected<ExitStatus, int> reap(pid_t pid);

}  // namespace keldora::runner
