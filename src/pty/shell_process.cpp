#include "pty/shell_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/child_wait.hpp"
#include "lib/errno_text.hpp"

extern char** environ;

namespace keldora::pty {
namespace {

constexpr std::string_view kTerm = "TERM=xterm-256color";

std::unexpected<std::string> failure(std::string_view prefix, int error) {
  return std::unexpected(std::string(prefix) + errno_text(error));
}

// execve does no PATH search, and execvp may allocate, which the child must not do.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    candidate += candidate.empty() ? "./" : "/";
    candidate += program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return program;  // execve reports it missing
    dirs.remove_prefix(colon + 1);
  }
}

// Everything the child needs, made before fork: after fork only async-signal-safe calls.
struct ChildPlan {
  std::string path;
  std::vector<std::string> strings;  // argv then envp, kept alive for the pointers below
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string directory;
  sigset_t empty_mask;
};

ChildPlan make_plan(const ShellOptions& options) {
  ChildPlan plan;
  plan.path = resolve_program(options.program);
  plan.directory = options.working_directory;
  plan.strings.push_back(options.program);
  plan.strings.push_back("-l");
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("TERM=")) continue;
    plan.strings.emplace_back(*entry);
  }
  plan.strings.emplace_back(kTerm);
  for (size_t i = 0; i < plan.strings.size(); ++i) {
    (i < 2 ? plan.argv : plan.envp).push_back(plan.strings[i].data());
  }
  plan.argv.push_back(nullptr);
  plan.envp.push_back(nullptr);
  sigemptyset(&plan.empty_mask);
  return plan;
}

[[noreturn]] void run_child(const ChildPlan& plan, int terminal, int error_pipe) {
  // Ignored signals and the signal mask survive exec; the shell gets the defaults.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  ::sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr);

  int error = 0;
  if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) < 0) error = errno;
  for (int target = 0; error == 0 && target <= 2; ++target) {
    // dup2 onto itself would keep close-on-exec set.
    const int result = terminal == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(terminal, target);
    if (result < 0) error = errno;
  }
  // Whatever a library opened without close-on-exec stays out of the shell; the error pipe is
  // close-on-exec already, so it still reports a failed exec. Before Linux 5.11 the flag is
  // unknown: then the descriptors go now, all but the error pipe.
  if (error == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    if (error_pipe > 3) ::close_range(3, static_cast<unsigned>(error_pipe) - 1, 0);
    ::close_range(static_cast<unsigned>(error_pipe) + 1, ~0U, 0);
  }
  if (error == 0) {
    if (!plan.directory.empty() && ::chdir(plan.directory.c_str()) != 0) {
      // A directory removed since it was checked leaves the shell where the application is.
    }
    ::execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    error = errno;
  }
  ssize_t n;
  do {
    n = ::write(error_pipe, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

}  // namespace

std::expected<ShellProcess, std::string> start_shell(const ShellOptions& options) {
  constexpr std::string_view kOpen = "Failed to open PTY: ";
  constexpr std::string_view kSpawn = "Failed to spawn shell: ";

  ShellProcess shell;
  shell.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!shell.master) return failure(kOpen, errno);
  if (::grantpt(shell.master.get()) != 0 || ::unlockpt(shell.master.get()) != 0) {
    return failure(kOpen, errno);
  }
  char name[128];
  if (const int error = ::ptsname_r(shell.master.get(), name, sizeof name)) {
    return failure(kOpen, error);
  }
  UniqueFd terminal(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal) return failure(kOpen, errno);
  winsize size{};
  size.ws_col = options.cols;
  size.ws_row = options.rows;
  if (::ioctl(shell.master.get(), TIOCSWINSZ, &size) != 0) return failure(kOpen, errno);
  // Readers and the writer poll, so that a blocked write can be cancelled and a reader stopped.
  const int flags = ::fcntl(shell.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(shell.master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return failure(kOpen, errno);
  }

  // Duplicated before the shell starts, so that these failures leave no process behind.
  auto writer = PtyWriter::for_master(shell.master.get());
  if (!writer) return std::unexpected(std::move(writer.error()));
  shell.writer = std::move(*writer);
  shell.reader = UniqueFd(::fcntl(shell.master.get(), F_DUPFD_CLOEXEC, 3));
  if (!shell.reader) return failure("Failed to clone PTY reader: ", errno);

  const ChildPlan plan = make_plan(options);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failure(kSpawn, errno);
  UniqueFd error_read(pipe_fds[0]);
  UniqueFd error_write(pipe_fds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return failure(kSpawn, errno);
  if (pid == 0) run_child(plan, terminal.get(), error_write.get());

  // Only the shell keeps the terminal side open, so its end is seen as end of input.
  terminal.reset();
  error_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    (void)wait_for_child(pid);
    return failure(kSpawn, child_error);
  }
  shell.pid = pid;
  shell.pidfd = open_pidfd(pid);
  return shell;
}

}  // namespace keldora::pty
