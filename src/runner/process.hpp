#pragma once
// Launching one service command as a child process: the user's login shell runs the launch
// script, the child leads a new process group (so that a stop reaches what a dev server starts),
// reads /dev/null and writes to two pipes; with a run's cgroup, it starts inside that cgroup.
// Nothing here knows about events.
//
// Reaping: a `Child` is the only owner of its process and reaps it exactly once, in `wait()`; a
// Child dropped unreaped hands its process to a detached reaper thread (it never kills it).
// A pidfd (Linux 5.3+) lets a wait watch the exit and the stop flag together without a thread,
// and makes `kill()` safe against pid reuse. A Child is used by one thread at a time.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/unique_fd.hpp"
#include "runner/env_file.hpp"
#include "runner/service_marker.hpp"
#include "runner/spawn.hpp"
#include "runner/stop_flag.hpp"

namespace keldora::runner {

// The identity of a running child, kept by the registry so that a stop can find it.
struct ProcessInfo {
  uint32_t pid = 0;
  std::optional<int32_t> pgid;  // present only when the group lookup gave a value > 0
};

// How a wait for "exit or stop flag change" ended.
enum class WaitEnd { kExited, kFlagChanged, kSenderGone };

class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd, UniqueFd stdout_fd, UniqueFd stderr_fd);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  // The pid while the child has not been reaped.
  [[nodiscard]] std::optional<pid_t> pid() const { return pid_; }
  // Each can be taken once; later calls return an invalid descriptor.
  [[nodiscard]] UniqueFd take_stdout() { return std::move(stdout_); }
  [[nodiscard]] UniqueFd take_stderr() { return std::move(stderr_); }

  // Blocks until the child has exited and reaps it. The error is an errno value.
  [[nodiscard]] std::expected<ExitStatus, int> wait();
  // Blocks until the child has exited (without reaping it) or `stop` has a change it has not
  // seen or loses its sender. Never spins: it sleeps in poll on the pidfd and a wake eventfd.
  [[nodiscard]] WaitEnd wait_exit_or_change(const StopReceiver& stop);
  // SIGKILL to the child itself; a no-op once reaped. Errors are ignored.
  void kill();

 private:
  std::optional<pid_t> pid_;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// The launch of a service command as spawn options, for `spawn_command` and for whatever else
// must run a command exactly as the service would (a readiness check): the login shell with
// `-lc` and the service launch script, `directory`, /dev/null stdin, a new process group and the
// carriers of `variables`; with `run`, its marker and home cgroup, and with the run's cgroup the
// /bin/sh step in front that enters it, `procs` then naming the cgroup.procs file that the
// caller should also write the child's pid to. The error is an errno value: the shell is
// missing (checked only when the step is in front, where the spawn itself would not see it).
struct ServiceLaunch {
  SpawnOptions options;
  std::optional<std::filesystem::path> procs;
};
[[nodiscard]] std::expected<ServiceLaunch, int> service_launch(
    std::string_view command, const std::optional<std::string>& directory,
    const ServiceRun* run = nullptr, const Variables& variables = {});

// Starts `command` in the login shell (the SHELL of the environment, else /bin/zsh) with the
// service launch script, in `directory` when given, through `spawn_process`. The error is the
// errno of the failed call (pipe, a file action, spawn, or pidfd_open), e.g. ENOENT for a missing
// shell or directory. With `run`, its marker and home cgroup (service_marker.hpp) are set in the
// environment of the command and everything it starts, and with the run's cgroup the command is
// in that cgroup before the login shell starts: a small /bin/sh step moves itself there
// (writing 0 to cgroup.procs) and then execs the shell, and we move the child too before
// returning, so that whichever comes first, the child is a member once this returns and
// nothing it starts is ever outside. posix_spawn cannot place a child in a cgroup itself.
// Should the move fail (the cgroup is gone), the command exits with 126 and the shell's message
// on standard error.
// `variables` are set for the command after the user's rc file (service_launch_script).
[[nodiscard]] std::expected<Child, int> spawn_command(std::string_view command,
                                                      const std::optional<std::string>& directory,
                                                      const ServiceRun* run = nullptr,
                                                      const Variables& variables = {});

// The child's pid and process group; nothing once the child has been reaped.
[[nodiscard]] std::optional<ProcessInfo> process_info_of(const Child& child);

}  // namespace keldora::runner
