#pragma once
// `keldora up --serve`: web mode owns the data directory and `up` attaches to it. Web mode runs
// as a child process (`keldora --serve`), so the page, its loop and its signal handling stay
// exactly as in a plain `keldora --serve`. The child is in its own process group (the terminal's
// Ctrl-C reaches only `up`, which decides the order of the stops), ends when `up` ends
// (SIGTERM, or the kernel's parent-death signal if `up` is killed), and is always reaped.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "control/command_line.hpp"
#include "control/control_client.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::cli {

struct WebOwnerOptions {
  std::filesystem::path data_dir;
  std::optional<int> port;
  bool open_browser = true;
};

class WebOwnerChild {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<WebOwnerChild>, std::string> start(
      const WebOwnerOptions& options);
  ~WebOwnerChild();  // stops the child if it still runs
  WebOwnerChild(const WebOwnerChild&) = delete;
  WebOwnerChild& operator=(const WebOwnerChild&) = delete;

  // Waits until the child's control socket answers. Fails when the child ends first (noticed at
  // once), a stop signal arrives on `signal_fd` (`stopped`), or nothing answers within a minute.
  [[nodiscard]] std::expected<std::unique_ptr<control::ControlClient>, control::OwnerWaitFailure>
  connect(int signal_fd);

  // SIGTERM, then up to 10 s for the child to stop its services and end, then SIGKILL; a stop
  // signal on `signal_fd` (-1: none) meanwhile cuts the wait short. Reaps the child; its exit
  // status (128 + signal when killed).
  int stop(int signal_fd = -1);

 private:
  WebOwnerChild(pid_t pid, UniqueFd ended, std::filesystem::path data_dir)
      : pid_(pid), ended_(std::move(ended)), data_dir_(std::move(data_dir)) {}

  // Whether the child has ended, waiting up to `timeout_ms` (-1: no limit) and never past a
  // readable `signal_fd`; reaps it and keeps its status when it has.
  bool ended_within(int timeout_ms, int signal_fd);

  pid_t pid_;
  // The child's pidfd, readable once it has ended; invalid where the kernel gives none, and then
  // the child is looked at with waitpid(WNOHANG) every 100 ms instead.
  UniqueFd ended_;
  std::filesystem::path data_dir_;
  std::optional<int> status_;
};

// Called first thing in `main`: a web mode started by `up --serve` ends with its parent.
void exit_with_parent_if_asked();

}  // namespace keldora::cli
