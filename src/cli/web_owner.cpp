#include "cli/web_owner.hpp"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "lib/child_wait.hpp"
#include "lib/deadline.hpp"
#include "lib/errno_text.hpp"
#include "runner/spawn.hpp"

namespace keldora::cli {
namespace {

constexpr const char* kParentVariable = "KELDORA_EXIT_WITH_PARENT";
// How long web mode gets to stop its services and end after SIGTERM.
constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(10);

// The shell's convention: the exit code, or 128 + the signal that ended it.
int exit_code(const std::expected<runner::ExitStatus, int>& status) {
  if (!status) return 1;
  if (status->code) return *status->code;
  if (status->signal) return 128 + *status->signal;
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
  runner::SpawnOptions spawn{
      .program = "/proc/self/exe",
      .args = {"--serve", "--data-dir", options.data_dir.string()},
      // Its address line and notes go to our stderr: stdout carries only the services' lines.
      .output = runner::ChildOutput::kOurStderr,
      // Its own group, so the terminal's Ctrl-C reaches only `up`.
      .new_process_group = true,
      .environment_overrides = {std::string(kParentVariable) + "=" + std::to_string(::getpid())},
  };
  if (options.port) {
    spawn.args.push_back("--port");
    spawn.args.push_back(std::to_string(*options.port));
  }
  if (!options.open_browser) spawn.args.push_back("--no-open");
  auto child = runner::spawn_process(std::move(spawn));
  if (!child) return std::unexpected("cannot start web mode: " + errno_text(child.error()));
  return std::unique_ptr<WebOwnerChild>(
      new WebOwnerChild(child->pid, open_pidfd(child->pid), options.data_dir));
}

WebOwnerChild::~WebOwnerChild() {
  if (!status_) (void)stop();
}

bool WebOwnerChild::ended_within(int timeout_ms, int signal_fd) {
  if (status_) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    bool ended = false;
    if (ended_) {
      pollfd entry{.fd = ended_.get(), .events = POLLIN, .revents = 0};
      ended = ::poll(&entry, 1, 0) > 0;
    } else {
      // Looked at without reaping, so that `reap` below decodes the status as everywhere else.
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == pid_;
    }
    if (ended) {
      status_ = exit_code(runner::reap(pid_));
      return true;
    }
    const int left = timeout_ms < 0 ? -1 : milliseconds_until(deadline);
    if (left == 0) return false;
    // The pidfd wakes the wait itself; without one, the child is looked at every 100 ms.
    pollfd fds[2] = {{.fd = ended_.get(), .events = POLLIN, .revents = 0},
                     {.fd = signal_fd, .events = POLLIN, .revents = 0}};
    const int wait_ms = ended_ ? left : (left < 0 ? 100 : std::min(left, 100));
    if (::poll(fds, 2, wait_ms) > 0 && (fds[1].revents & POLLIN) != 0) return false;
  }
}

std::expected<std::unique_ptr<control::ControlClient>, control::OwnerWaitFailure>
WebOwnerChild::connect(int signal_fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    auto client = control::ControlClient::connect(data_dir_);
    if (client) return std::move(*client);
    if (ended_within(100, signal_fd)) {
      return std::unexpected(control::OwnerWaitFailure{
          .stopped = false, .text = "web mode ended with status " + std::to_string(*status_)});
    }
    pollfd stop{.fd = signal_fd, .events = POLLIN, .revents = 0};
    if (::poll(&stop, 1, 0) > 0) {
      return std::unexpected(control::OwnerWaitFailure{.stopped = true, .text = {}});
    }
  }
  return std::unexpected(control::OwnerWaitFailure{
      .stopped = false, .text = "web mode did not answer within a minute"});
}

int WebOwnerChild::stop(int signal_fd) {
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  // Web mode stops the services it still runs before it ends; a stop signal here means the
  // person does not want to wait for that.
  if (!ended_within(static_cast<int>(kStopGrace.count()), signal_fd)) {
    ::kill(pid_, SIGKILL);
    (void)ended_within(-1, -1);
  }
  return *status_;
}

}  // namespace keldora::cli
