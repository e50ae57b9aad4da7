#include "runner/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "runner/launch_script.hpp"

extern char** environ;

namespace keldora::runner {
namespace {

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// Scope guards for the spawn attribute objects (their destroy calls cannot fail).
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::expected<std::pair<UniqueFd, UniqueFd>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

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
  std::thread([pid = *pid_] {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::expected<ExitStatus, int> Child::wait() {
  if (status_) return *status_;
  if (!pid_) return std::unexpected(ECHILD);
  int status = 0;
  for (;;) {
    if (::waitpid(*pid_, &status, 0) == *pid_) break;
    if (errno == EINTR) continue;
    const int error = errno;
    if (error == ECHILD) pid_.reset();  // gone already; never signal that pid again
    return std::unexpected(error);
  }
  pid_.reset();
  status_ = decode_status(status);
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
  if (pid_) pidfd_send_signal(pidfd_.get(), SIGKILL);
}

std::expected<Child, int> spawn_command(std::string_view command,
                                        const std::optional<std::string>& directory) {
  LoginShell shell = current_login_shell();
  std::string script = service_launch_script(shell, command);

  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  // A failed add (out of memory) must not launch the command somewhere else.
  FileActions actions;
  if (directory) {
    if (const int e = posix_spawn_file_actions_addchdir_np(&actions.value, directory->c_str()))
      return std::unexpected(e);
  }
  if (const int e =
          posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
    return std::unexpected(e);
  if (const int e =
          posix_spawn_file_actions_adddup2(&actions.value, out->second.get(), STDOUT_FILENO))
    return std::unexpected(e);
  if (const int e =
          posix_spawn_file_actions_adddup2(&actions.value, err->second.get(), STDERR_FILENO))
    return std::unexpected(e);

  // Its own group, so that a stop reaches everything the command starts. The child also starts
  // with no blocked signals and the default SIGPIPE action, whatever this process uses.
  SpawnAttributes attributes;
  posix_spawnattr_setflags(&attributes.value,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes.value, 0);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes.value, &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes.value, &signals);

  char lc[] = "-lc";
  char* argv[] = {shell.program.data(), lc, script.data(), nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, shell.program.c_str(), &actions.value, &attributes.value, argv, environ);
  if (spawned != 0) return std::unexpected(spawned);
  out->second.reset();
  err->second.reset();

  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(error);
  }
  return Child(pid, std::move(pidfd), std::move(out->first), std::move(err->first));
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
