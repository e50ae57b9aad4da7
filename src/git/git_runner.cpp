#include "git/git_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "git/shell_escape.hpp"
#include "lib/unique_fd.hpp"
#include "lib/utf8.hpp"
#include "runner/launch_script.hpp"

extern char** environ;

namespace keldora::git {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Drains both pipes together, so that a child filling one pipe never waits on us reading the other.
void read_both(UniqueFd& out_fd, std::string& out, UniqueFd& err_fd, std::string& err) {
  char buffer[16384];
  while (out_fd || err_fd) {
    pollfd fds[2];
    nfds_t count = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out_fd) {
      fds[count] = {out_fd.get(), POLLIN, 0};
      owners[count] = &out_fd;
      sinks[count++] = &out;
    }
    if (err_fd) {
      fds[count] = {err_fd.get(), POLLIN, 0};
      owners[count] = &err_fd;
      sinks[count++] = &err;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();  // end of output (or an unreadable pipe: nothing more will come)
      }
    }
  }
}

std::optional<int> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

}  // namespace

std::string GitRun::out_text() const {
  return decode_lossy(out);
}
std::string GitRun::err_text() const {
  return decode_lossy(err);
}

std::string git_command_line(const std::vector<std::string>& args) {
  std::string line = "git";
  for (const auto& arg : args) {
    line += ' ';
    line += shell_escape(arg);
  }
  return line;
}

GitRunResult run_git_command(std::string_view directory, const std::vector<std::string>& args) {
  const runner::LoginShell shell = runner::current_login_shell();
  std::string script = runner::login_shell_prefix(shell) + git_command_line(args);
  const std::string cwd(directory);

  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  SpawnActions actions;
  // The pipes' write ends are close-on-exec; dup2 gives the child its own inheritable copies.
  if (::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str()) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0) !=
          0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO) !=
          0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO) !=
          0) {
    return std::unexpected(std::error_code(ENOMEM, std::generic_category()));
  }
  // Whatever signal state the calling thread has (a blocked mask, an ignored SIGPIPE), git starts
  // with the defaults, as it would from a terminal.
  SpawnAttributes attributes;
  sigset_t empty_mask;
  sigset_t default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  ::posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = shell.program;
  std::string flag = "-lc";
  char* argv[] = {program.data(), flag.data(), script.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp: a SHELL without a slash is looked up through PATH, as a terminal would.
  const int spawn_error =
      ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ);
  if (spawn_error != 0)
    return std::unexpected(std::error_code(spawn_error, std::generic_category()));

  out_pipe->write.reset();
  err_pipe->write.reset();
  GitRun run;
  read_both(out_pipe->read, run.out, err_pipe->read, run.err);
  run.exit_code = wait_for_exit(pid);
  return run;
}

}  // namespace keldora::git
