#include "runner/kill.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lib/unique_fd.hpp"
#include "runner/process_scan.hpp"
#include "runner/service_marker.hpp"

namespace keldora::runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAfterInterrupt = std::chrono::milliseconds(750);
constexpr auto kAfterTerminate = std::chrono::milliseconds(500);
constexpr auto kLivenessTick = std::chrono::milliseconds(20);

class Stopper {
 public:
  explicit Stopper(const StopTargets& targets) : targets_(targets) {
    if (targets.command) {
      pid_ = static_cast<pid_t>(targets.command->pid);
      if (has_usable_group(*targets.command)) pgid_ = *targets.command->pgid;
    }
  }

  StopResult run() {
    const int steps[] = {SIGINT, SIGTERM, SIGKILL};
    const std::chrono::milliseconds waits[] = {kAfterInterrupt, kAfterTerminate};
    for (size_t i = 0; i < 3; ++i) {
      collect_marked();
      if (!alive()) break;
      signal_all(steps[i]);
      if (i < 2 && wait_until_gone(waits[i])) break;
    }
    return {.processes = seen_.size(), .error = error_};
  }

 private:
  // Marked processes outside the command's group, each pinned by a pidfd opened before its
  // marker was read (again): the pidfd then names exactly the process whose marker matched.
  void collect_marked() {
    if (!targets_.marked) return;
    for (const ProcessEntry& p : own_processes()) {
      if (p.ended || marked_.contains(p.pid) || (pgid_ && p.pgid == *pgid_) || p.pid == pid_) {
        continue;
      }
      const auto before = environment_value(p.pid, kMarkerVariable);
      if (!before || !targets_.marked(*before)) continue;
      UniqueFd pidfd = open_pidfd(p.pid);
      if (!pidfd) continue;
      const auto after = environment_value(p.pid, kMarkerVariable);
      if (after != before || pidfd_exited(pidfd.get())) continue;
      marked_.emplace(p.pid, std::move(pidfd));
    }
  }

  // Live members of the command's group, or the command itself when it has no usable group.
  bool command_alive() {
    if (pid_ <= 0) return false;
    for (const ProcessEntry& p : own_processes()) {
      if (p.ended) continue;
      if (pgid_ ? p.pgid == *pgid_ : p.pid == pid_) return true;
    }
    return false;
  }

  bool marked_alive() const {
    for (const auto& [pid, pidfd] : marked_) {
      if (!pidfd_exited(pidfd.get())) return true;
    }
    return false;
  }

  bool alive() { return marked_alive() || command_alive(); }

  void note(int error) {
    if (error != 0 && error != ESRCH && error_ == 0) error_ = error;
  }

  void signal_all(int signal) {
    if (command_alive()) {
      note_command_members();
      if (pgid_) {
        note(::kill(-*pgid_, signal) == 0 ? 0 : errno);
      } else {
        note(::kill(pid_, signal) == 0 ? 0 : errno);
      }
    }
    for (const auto& [pid, pidfd] : marked_) {
      if (pidfd_exited(pidfd.get())) continue;
      seen_.insert(pid);
      note(signal_pidfd(pidfd.get(), signal));
    }
  }

  void note_command_members() {
    for (const ProcessEntry& p : own_processes()) {
      if (!p.ended && (pgid_ ? p.pgid == *pgid_ : p.pid == pid_)) seen_.insert(p.pid);
    }
  }

  bool wait_until_gone(std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(kLivenessTick);
      if (!alive()) return true;
    }
    return false;
  }

  const StopTargets& targets_;
  pid_t pid_ = 0;
  std::optional<pid_t> pgid_;
  std::unordered_map<pid_t, UniqueFd> marked_;
  std::unordered_set<pid_t> seen_;
  int error_ = 0;
};

}  // namespace

bool has_usable_group(const ProcessInfo& info) {
  return info.pgid && *info.pgid > 1 && *info.pgid != ::getpgrp();
}

StopResult stop_processes(const StopTargets& targets) {
  return Stopper(targets).run();
}

KillResult kill_process_sync(const ProcessInfo& info) {
  // pid 0 would signal our own group; there is nothing of ours to stop then.
  if (info.pid == 0) return {};
  const StopResult result = stop_processes({.command = info, .marked = {}});
  if (result.error != 0) return std::unexpected(result.error);
  return {};
}

}  // namespace keldora::runner
