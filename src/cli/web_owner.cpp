#include "cli/web_owner.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/child_wait.hpp"
#include "lib/errno_text.hpp"

extern char** environ;

namespace keldora::cli {
namespace {

constexpr const char* kParentVariable = "KELDORA_EXIT_WITH_PARENT";

int exit_status(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 1;
}

}  // namespace

void exit_with_parent_if_asked() {
  const char* parent = std::getenv(kParentVariable);
  if (parent == nullptr) return;
  const pid_t expected = static_cast<pid_t>(std::atol(parent));
  // Not inherited by the services this process will start.
  ::unsetenv(kParentVariable);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have gone between the spawn and the prctl.
  if (::getppid() != expected) std::_Exit(1);
}

std::expected<std::unique_ptr<WebOwnerChild>, std::string> WebOwnerChild::start(
    const WebOwnerOptions& options) {
  std::vector<std::string> args = {"keldora", "--serve", "--data-dir", options.data_dir.string()};
  if (options.port) {
    args.push_back("--port");
    args.push_back(std::to_string(*options.port));
  }
  if (!options.open_browser) args.push_back("--no-open");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(kParentVariable)) continue;
    env_text.emplace_back(*entry);
  }
  env_text.push_back(std::string(kParentVariable) + "=" + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  // Its own group; a clean signal mask and default dispositions (this process blocks the stop
  // signals for its signalfd and ignores SIGPIPE).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its address line and notes go to stderr: stdout carries only the services' lines.
  ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected("cannot start web mode: " + errno_text(rc));
  return std::unique_ptr<WebOwnerChild>(new WebOwnerChild(pid, options.data_dir));
}

WebOwnerChild::~WebOwnerChild() {
  if (!status_) (void)stop();
}

std::expected<std::unique_ptr<control::ControlClient>, std::string> WebOwnerChild::connect(
    int signal_fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = control::ControlClient::connect(data_dir_);
    if (client) return std::move(*client);
    int wait_status = 0;
    const pid_t reaped = ::waitpid(pid_, &wait_status, WNOHANG);
    if (reaped == pid_) {
      status_ = exit_status(wait_status);
      return std::unexpected("web mode ended with status " + std::to_string(*status_));
    }
    pollfd fd{.fd = signal_fd, .events = POLLIN, .revents = 0};
    if (::poll(&fd, signal_fd >= 0 ? 1 : 0, 100) > 0) return std::unexpected("stopped");
  }
  return std::unexpected("web mode did not answer within a minute");
}

int WebOwnerChild::stop() {
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  const auto waited = wait_for_child(pid_);
  status_ = waited ? exit_status(*waited) : 1;
  return *status_;
}

}  // namespace keldora::cli
