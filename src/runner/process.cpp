#include "runner/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "lib/child_wait.hpp"
#include "runner/cgroup.hpp"
#include "runner/launch_script.hpp"
#include "runner/process_scan.hpp"

namespace keldora::runner {
namespace {

// Run by /bin/sh with the cgroup.procs path and the shell's argv as arguments: it moves itself
// (0 is the writer) into the run's cgroup, then becomes the login shell, keeping its pid.
constexpr const char* kEnterCgroup = "echo 0 >\"$1\" || exit 126; shift; exec \"$@\"";

// Keeps an eventfd registered with a stop receiver for the length of one poll.
class WakeRegistration {
 public:
  WakeRegistration(const StopReceiver& stop, int fd) : stop_(stop), fd_(fd) {
    registered_ = stop_.register_wake_fd(fd_);
  }
  ~WakeRegistration() {
    if (registered_) stop_.unregister_wake_fd(fd_);
  }
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;
  [[nodiscard]] bool registered() const { return registered_; }

 private:
  const StopReceiver& stop_;
  int fd_;
  bool registered_ = false;
};

}  // namespace

Child::Child(pid_t pid, UniqueFd pidfd, UniqueFd stdout_fd, UniqueFd stderr_fd)
    : pid_(pid),
      pidfd_(std::move(pidfd)),
      stdout_(std::move(stdout_fd)),
      stderr_(std::move(stderr_fd)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, std::nullopt)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(other.status_) {}

Child::~Child() {
  if (!pid_) return;
  int status;
  if (::waitpid(*pid_, &status, WNOHANG) != 0) return;
  // Still running: someone must reap it eventually, and it is not ours to kill.
  std::thread([pid = *pid_] { (void)reap(pid); }).detach();
}

std::expected<ExitStatus, int> Child::wait() {
  if (status_) return *status_;
  if (!pid_) return std::unexpected(ECHILD);
  const auto status = reap(*pid_);
  if (!status) {
    if (status.error() == ECHILD) pid_.reset();  // gone already; never signal that pid again
    return std::unexpected(status.error());
  }
  pid_.reset();
  status_ = *status;
  return *status_;
}

WaitEnd Child::wait_exit_or_change(const StopReceiver& stop) {
  if (!pid_) return WaitEnd::kExited;
  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  for (;;) {
    std::optional<WakeRegistration> registration;
    if (wake) {
      registration.emplace(stop, wake.get());
      if (!registration->registered()) {
        return stop.has_changed() ? WaitEnd::kFlagChanged : WaitEnd::kSenderGone;
      }
    } else {
      // Out of descriptors: fall back to checking the flag on a coarse tick.
      if (stop.has_changed()) return WaitEnd::kFlagChanged;
      if (stop.closed()) return WaitEnd::kSenderGone;
    }
    pollfd fds[2] = {{pidfd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(fds, wake ? 2 : 1, wake ? -1 : 100);
    if (ready < 0 && errno != EINTR) {
      // Cannot watch the pidfd (should not happen): the plain wait still works.
      return WaitEnd::kSenderGone;
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return WaitEnd::kExited;
    if (wake) {
      uint64_t drained;
      [[maybe_unused]] auto n = ::read(wake.get(), &drained, sizeof drained);
    }
  }
}

void Child::kill() {
  if (pid_) (void)signal_pidfd(pidfd_.get(), SIGKILL);
}

std::expected<ServiceLaunch, int> service_launch(std::string_view command,
                                                 const std::optional<std::string>& directory,
                                                 const ServiceRun* run,
                                                 const Variables& variables) {
  const LoginShell shell = current_login_shell();
  std::vector<std::string> names;
  names.reserve(variables.size());
  for (const auto& [name, value] : variables) names.push_back(name);
  ServiceLaunch launch{.options = {.program = shell.program,
                                   .args = {"-lc", service_launch_script(shell, command, names)},
                                   .directory = directory,
                                   .stdin_source = ChildStdin::kNull,
                                   .new_process_group = true},
                       .procs = std::nullopt};
  SpawnOptions& options = launch.options;
  for (size_t i = 0; i < variables.size(); ++i) {
    options.environment_overrides.push_back(variable_carrier(i, variables[i].second));
  }
  if (run) {
    options.environment_overrides.push_back(std::string(kMarkerVariable) + "=" + run->marker);
    if (run->home_cgroup) {
      options.environment_overrides.push_back(std::string(kHomeCgroupVariable) + "=" +
                                              *run->home_cgroup);
    }
    if (run->cgroup) {
      // A missing shell fails here as it would without the step in front.
      if (options.program.empty()) return std::unexpected(ENOENT);
      if (options.program.find('/') != std::string::npos &&
          ::access(options.program.c_str(), X_OK) != 0) {
        return std::unexpected(errno);
      }
      launch.procs = *run->cgroup / "cgroup.procs";
      // The path and the shell travel as arguments, so nothing needs quoting.
      std::vector<std::string> args = {"-c", kEnterCgroup, "keldora-enter", launch.procs->string(),
                                       options.program};
      args.insert(args.end(), options.args.begin(), options.args.end());
      options.program = "/bin/sh";
      options.args = std::move(args);
    }
  }
  return launch;
}

std::expected<Child, int> spawn_command(std::string_view command,
                                        const std::optional<std::string>& directory,
                                        const ServiceRun* run, const Variables& variables) {
  auto launch = service_launch(command, directory, run, variables);
  if (!launch) return std::unexpected(launch.error());
  auto spawned = spawn_process(std::move(launch->options));
  if (!spawned) return std::unexpected(spawned.error());
  // Gone already (it could not enter, or it was quick) is fine: its exit tells the rest.
  if (launch->procs) (void)write_cgroup_file(*launch->procs, std::to_string(spawned->pid));

  UniqueFd pidfd = open_pidfd(spawned->pid);
  if (!pidfd) {
    const int error = errno;
    ::kill(spawned->pid, SIGKILL);
    (void)reap(spawned->pid);
    return std::unexpected(error);
  }
  return Child(spawned->pid, std::move(pidfd), std::move(spawned->out), std::move(spawned->err));
}

std::optional<ProcessInfo> process_info_of(const Child& child) {
  const auto pid = child.pid();
  if (!pid) return std::nullopt;
  ProcessInfo info{.pid = static_cast<uint32_t>(*pid), .pgid = std::nullopt};
  const pid_t group = ::getpgid(*pid);
  if (group > 0) info.pgid = group;
  return info;
}

}  // namespace keldora::runner
