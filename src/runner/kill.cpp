#include "runner/kill.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lib/errno_text.hpp"
#include "lib/log.hpp"
#include "lib/unique_fd.hpp"
#include "runner/cgroup.hpp"
#include "runner/process_scan.hpp"

namespace keldora::runner {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAfterInterrupt = std::chrono::milliseconds(750);
constexpr auto kAfterTerminate = std::chrono::milliseconds(500);
// cgroup.kill returns before the processes are gone; "nothing left" is an empty cgroup.
constexpr auto kAfterCgroupKill = std::chrono::seconds(1);
constexpr auto kLivenessTick = std::chrono::milliseconds(20);

std::atomic<bool> g_hurried{false};

// Whether a process whose cgroup is `now` lives in the cgroup `path` or below it.
bool within(const std::optional<std::string>& now, const std::string& path) {
  if (!now) return false;
  if (*now == path) return true;
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  return now->starts_with(prefix);
}

class Stopper {
 public:
  explicit Stopper(const StopTargets& targets) : targets_(targets) {
    if (targets.command) {
      pid_ = static_cast<pid_t>(targets.command->pid);
      if (has_usable_group(*targets.command)) pgid_ = *targets.command->pgid;
    }
    for (const auto& directory : targets.cgroups) {
      cgroups_.push_back({directory, cgroup_path_of(directory)});
    }
  }

  StopResult run() {
    const int steps[] = {SIGINT, SIGTERM, SIGKILL};
    const std::chrono::milliseconds waits[] = {kAfterInterrupt, kAfterTerminate};
    for (size_t i = 0; i < 3; ++i) {
      collect_marked();
      collect_cgroup_members();
      if (!alive()) break;
      signal_all(steps[i]);
      if (i < 2 && wait_until_gone(waits[i])) break;
      if (i == 2 && !cgroups_.empty()) wait_until_gone(kAfterCgroupKill);
    }
    return {.processes = seen_.size(), .error = error_};
  }

 private:
  struct Cgroup {
    std::filesystem::path directory;
    std::optional<std::string> path;  // as cgroup_of reports it for a member
  };

  // A process found to be the service's, pinned by a pidfd, with where it must still be each
  // time it is signalled: a process that moves itself out between two steps has left.
  struct Pinned {
    UniqueFd pidfd;
    std::string cgroup;     // empty: anywhere
    bool or_below = false;  // `cgroup` or a cgroup below it (a run's cgroup), else exactly
  };

  // Whether `pid` is pinned by a pidfd of a process that has not exited.
  bool pinned_alive(pid_t pid) const {
    const auto it = pinned_.find(pid);
    return it != pinned_.end() && !pidfd_exited(it->second.pidfd.get());
  }

  // Alive, and still where it was found.
  static bool still_ours(pid_t pid, const Pinned& pinned) {
    if (pidfd_exited(pinned.pidfd.get())) return false;
    if (pinned.cgroup.empty()) return true;
    const auto now = cgroup_of(pid);
    return pinned.or_below ? within(now, pinned.cgroup) : now == pinned.cgroup;
  }

  // Marked processes outside the command's group, each pinned by a pidfd opened before its
  // environment was read (again): the pidfd then names exactly the process whose marker matched.
  void collect_marked() {
    if (!targets_.marked) return;
    for (const ProcessEntry& p : own_processes()) {
      if (p.ended || pinned_alive(p.pid) || (pgid_ && p.pgid == *pgid_) || p.pid == pid_) {
        continue;
      }
      const auto before = start_environment(p.pid);
      if (!before) continue;
      const auto marker = variable_in(*before, kMarkerVariable);
      if (!marker || !targets_.marked(*marker)) continue;
      UniqueFd pidfd = open_pidfd(p.pid);
      if (!pidfd) continue;
      if (start_environment(p.pid) != before || pidfd_exited(pidfd.get())) continue;
      // Moved to another cgroup since it started: launched by the service, not part of it.
      const auto home = variable_in(*before, kHomeCgroupVariable);
      Pinned pinned{.pidfd = std::move(pidfd), .cgroup = home.value_or(""), .or_below = false};
      if (!still_ours(p.pid, pinned)) continue;
      pinned_.insert_or_assign(p.pid, std::move(pinned));
    }
  }

  // Every process of the cgroups, pinned by a pidfd opened while it was seen in one of them.
  void collect_cgroup_members() {
    for (const Cgroup& cgroup : cgroups_) {
      for (const pid_t pid : cgroup_processes(cgroup.directory)) {
        if (pinned_alive(pid)) continue;
        UniqueFd pidfd = open_pidfd(pid);
        if (!pidfd) continue;
        // The pid was read before the pidfd was opened: it must still be a member now.
        Pinned pinned{
            .pidfd = std::move(pidfd), .cgroup = cgroup.path.value_or(""), .or_below = true};
        if (!still_ours(pid, pinned)) continue;
        pinned_.insert_or_assign(pid, std::move(pinned));
      }
    }
  }

  // Live members of the command's group (or the command itself when it has no usable group)
  // that are still in its home cgroup; `all_home` tells whether no member had left it.
  std::vector<pid_t> command_members(bool& all_home) {
    all_home = true;
    std::vector<pid_t> members;
    if (pid_ <= 0) return members;
    for (const ProcessEntry& p : own_processes()) {
      if (p.ended || (pgid_ ? p.pgid != *pgid_ : p.pid != pid_)) continue;
      if (targets_.home_cgroup) {
        const auto now = cgroup_of(p.pid);
        if (now && *now != *targets_.home_cgroup) {
          all_home = false;
          continue;
        }
      }
      members.push_back(p.pid);
    }
    return members;
  }

  bool pinned_any_alive() const {
    for (const auto& [pid, pinned] : pinned_) {
      if (still_ours(pid, pinned)) return true;
    }
    return false;
  }

  bool cgroups_populated() const {
    for (const Cgroup& cgroup : cgroups_) {
      if (cgroup_populated(cgroup.directory)) return true;
    }
    return false;
  }

  bool alive() {
    if (pinned_any_alive() || cgroups_populated()) return true;
    bool all_home;
    return !command_members(all_home).empty();
  }

  void note(int error) {
    if (error != 0 && error != ESRCH && error_ == 0) error_ = error;
  }

  void signal_command(int signal) {
    bool all_home;
    const std::vector<pid_t> members = command_members(all_home);
    if (members.empty()) return;
    seen_.insert(members.begin(), members.end());
    if (!pgid_) {
      note(::kill(pid_, signal) == 0 ? 0 : errno);
    } else if (all_home) {
      note(::kill(-*pgid_, signal) == 0 ? 0 : errno);
    } else {
      // Someone in the group has moved to another cgroup: the group cannot be signalled as a
      // whole, so each member that stayed is, through a pidfd that still shows it in the group.
      for (const pid_t pid : members) {
        const UniqueFd pidfd = open_pidfd(pid);
        if (!pidfd || ::getpgid(pid) != *pgid_) continue;
        note(signal_pidfd(pidfd.get(), signal));
      }
    }
  }

  void signal_all(int signal) {
    signal_command(signal);
    for (const auto& [pid, pinned] : pinned_) {
      if (!still_ours(pid, pinned)) continue;
      seen_.insert(pid);
      note(signal_pidfd(pinned.pidfd.get(), signal));
    }
    if (signal != SIGKILL) return;
    for (const Cgroup& cgroup : cgroups_) {
      const int error = kill_cgroup(cgroup.directory);
      // Without cgroup.kill (before Linux 5.14) the pinned members got their SIGKILL above.
      if (error != ENOENT) note(error);
    }
  }

  bool wait_until_gone(std::chrono::milliseconds budget) {
    const auto deadline = Clock::now() + budget;
    while (Clock::now() < deadline && !g_hurried.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(kLivenessTick);
      if (!alive()) return true;
    }
    return !alive();
  }

  const StopTargets& targets_;
  pid_t pid_ = 0;
  std::optional<pid_t> pgid_;
  std::vector<Cgroup> cgroups_;
  std::unordered_map<pid_t, Pinned> pinned_;
  std::unordered_set<pid_t> seen_;
  int error_ = 0;
};

}  // namespace

bool has_usable_group(const ProcessInfo& info) {
  return info.pgid && *info.pgid > 1 && *info.pgid != ::getpgrp();
}

void hurry_every_stop() {
  g_hurried.store(true, std::memory_order_relaxed);
}

StopResult stop_processes(const StopTargets& targets) {
  return Stopper(targets).run();
}

void stop_service_processes(const std::optional<ProcessInfo>& command, const ServiceRun& run,
                            const std::vector<std::filesystem::path>& earlier) {
  StopTargets targets{.command = std::nullopt, .marked = {}, .home_cgroup = {}, .cgroups = earlier};
  if (run.cgroup) {
    // Everything of the run is in its cgroup, the command included: the process group and the
    // marker would also reach what merely shares them.
    targets.cgroups.push_back(*run.cgroup);
  } else {
    targets.command = command;
    targets.marked = [marker = run.marker](std::string_view found) { return found == marker; };
    targets.home_cgroup = run.home_cgroup;
  }
  const StopResult result = stop_processes(targets);
  if (result.error != 0) {
    log::warn("[Keldora][Runner] Failed to stop every process of {}: {}", run.marker,
              errno_text(result.error));
  }
}

KillResult kill_process_sync(const ProcessInfo& info) {
  // pid 0 would signal our own group; there is nothing of ours to stop then.
  if (info.pid == 0) return {};
  const StopResult result = stop_processes({.command = info, .marked = {}});
  if (result.error != 0) return std::unexpected(result.error);
  return {};
}

}  // namespace keldora::runner
