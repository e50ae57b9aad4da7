#pragma once
// The git runner: git runs in the environment of the user's login shell with the shell's
// configuration file sourced (the same prefix as service commands, so git sees the PATH and
// settings the user's terminal has), with standard input on the null device and both outputs
// captured. That environment is captured once and reused (login_environment.hpp): git is looked
// up on its PATH and started directly, arguments as they are, which saves a shell and the
// sourcing of the configuration file on every run. When the environment cannot be captured, or
// holds no git, the run goes through the login shell as `git` and every argument quoted with
// `shell_escape`, so the answer ("command not found" among others) is the shell's.
//
// Bounded: each run leads a process group of its own with a deadline by kind (a look at the
// repository 15 s, a fetch or a step of a branch switch 120 s), after which the group is ended.
// Shutdown ends looks and fetches in flight (see runner/captured_run.hpp), so closing the window
// never waits on a hung `git fetch`; the steps of a branch switch are left to finish, since a
// checkout or stash cut short leaves a lock, a half-switched tree or the user's work in the
// stash. An ended run reports no exit code, as any signalled run.
//
// Every run has GIT_OPTIONAL_LOCKS=0: Keldora only looks at the repository in the background, and
// the index refresh that `git status` does under index.lock would make the user's own `git
// commit` at that moment fail.
//
// Blocking: `run_git_command` returns once the shell has exited and been reaped. Callers run it on
// the task pool, one run at a time per operation. Thread-safe; reads SHELL and HOME on each run.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace keldora::git {

struct GitRun {
  std::optional<int> exit_code;  // absent when a signal ended the shell
  std::string out;               // standard output, raw bytes
  std::string err;               // standard error, raw bytes

  // Launched and exited with code 0.
  [[nodiscard]] bool succeeded() const { return exit_code == 0; }
  // The outputs decoded as UTF-8, each invalid sequence replaced by U+FFFD.
  [[nodiscard]] std::string out_text() const;
  [[nodiscard]] std::string err_text() const;
};

// The launch error (the shell or the directory could not be used) is the system's error.
using GitRunResult = std::expected<GitRun, std::error_code>;

enum class GitRunKind {
  kInspect,  // reads the repository: root, branches, status; ended at shutdown
  kFetch,    // talks to a remote; ended at shutdown
  kSwitch,   // a step of a branch switch (stash, checkout, pop and the looks between them);
             // left to finish at shutdown, within its deadline
};

[[nodiscard]] std::chrono::milliseconds git_deadline(GitRunKind kind);

// The line the login shell runs when git is not started directly: "git " followed by every
// argument quoted with `shell_escape`, separated by single spaces.
[[nodiscard]] std::string git_command_line(const std::vector<std::string>& args);

// Runs `git <args>` in `directory` (also the shell's working directory).
[[nodiscard]] GitRunResult run_git_command(std::string_view directory,
                                           const std::vector<std::string>& args,
                                           GitRunKind kind = GitRunKind::kInspect);

}  // namespace keldora::git
