/*
 * Measures CPU, memory and listening ports for a batch of runs. A reading younger than two seconds
 * is returned again; otherwise the run's processes are collected from its cgroup or by walking the
 * process tree, their costs summed and their socket inodes matched against the listening sockets.
 * The CPU total becomes a percentage against the previous reading, or against the time since the
 * start when the two cannot be compared, and is kept for the next call. The socket table and
 * process list are fetched at most once per call.
 */
#include "runner/usage.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "runner/cgroup.hpp"
#include "runner/kill.hpp"
#include "runner/port_holder.hpp"
#include "runner/process_scan.hpp"

namespace keldora::runner {
namespace {

// How long a reading stands before a service is read again.
constexpr auto kReadingLife = std::chrono::seconds(2);
// Readings of runs nobody asked about for this long are forgotten.
constexpr auto kForgetAfter = std::chrono::minutes(1);

struct ProcessCost {
  uint64_t cpu_ticks = 0;  // its own and its reaped children's, user and system
  uint64_t rss_bytes = 0;
};

std::optional<ProcessCost> process_cost(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const auto stat = read_small_file(base + "/stat");
  if (!stat) return std::nullopt;
  // The command name may itself contain spaces and parentheses, so fields are counted from the
  // last closing one.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After "pid (comm) ": state is the first; utime, stime, cutime, cstime the 12th to 15th.
  const auto fields = words(std::string_view(*stat).substr(close + 1));
  if (fields.size() < 15) return std::nullopt;
  ProcessCost cost;
  for (size_t i = 11; i <= 14; ++i) cost.cpu_ticks += number<uint64_t>(fields[i]).value_or(0);
  // The second field of statm counts resident pages, hence the page size below. When the file
  // cannot be read, memory stays 0 and the CPU ticks still count.
  if (const auto statm = read_small_file(base + "/statm")) {
    const auto pages = words(*statm);
    if (pages.size() >= 2) {
      cost.rss_bytes =
          number<uint64_t>(pages[1]).value_or(0) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }
  }
  return cost;
}

uint64_t ticks_to_usec(uint64_t ticks) {
  static const uint64_t per_second = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  // Multiplying first keeps fractions of a second: at 100 ticks per second, 250 ticks give
  // 2,500,000 microseconds.
  return per_second == 0 ? 0 : ticks * 1'000'000 / per_second;
}

// How long ago `pid` started; nothing when it is gone.
std::optional<std::chrono::microseconds> running_for(pid_t pid) {
  const auto start = process_start_time(pid);
  // Start times in /proc count from boot with suspended time included, which is what
  // CLOCK_BOOTTIME measures.
  timespec now{};
  if (!start || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  const uint64_t now_usec =
      static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  const uint64_t start_usec = ticks_to_usec(*start);
  // Keeps the unsigned subtraction from wrapping, and an age of zero from being returned.
  if (now_usec <= start_usec) return std::nullopt;
  return std::chrono::microseconds(now_usec - start_usec);
}

// Marker mode: the command's group (or the command alone) and every descendant of those, except
// what has moved to another cgroup (and what that started). `processes` is one /proc pass.
std::vector<pid_t> command_tree(const UsageSource& source,
                                const std::vector<ProcessEntry>& processes) {
  std::vector<pid_t> out;
  if (!source.command) return out;
  const auto pid = static_cast<pid_t>(source.command->pid);
  // 0: no usable group, the command alone.
  const pid_t group = has_usable_group(*source.command) ? *source.command->pgid : 0;
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  std::vector<pid_t> pending;
  for (const ProcessEntry& p : processes) {
    if (p.ended) continue;
    children[p.ppid].push_back(p.pid);
    if (group != 0 ? p.pgid == group : p.pid == pid) pending.push_back(p.pid);
  }
  std::unordered_set<pid_t> taken;
  while (!pending.empty()) {
    const pid_t next = pending.back();
    pending.pop_back();
    // A group member is often also the child of another one and so gets queued twice; it is taken
    // once.
    if (!taken.insert(next).second) continue;
    if (source.home_cgroup) {
      const auto now = cgroup_of(next);
      // Skipping before the children are queued is what leaves out the processes a moved one
      // started. A process whose cgroup cannot be read is kept.
      if (now && *now != *source.home_cgroup) continue;
    }
    out.push_back(next);
    if (const auto it = children.find(next); it != children.end()) {
      pending.insert(pending.end(), it->second.begin(), it->second.end());
    }
  }
  return out;
}

double one_decimal(double value) {
  return std::round(value * 10.0) / 10.0;
}

}  // namespace

std::vector<ServiceUsage> UsageMeter::read(const std::vector<UsageSource>& sources) {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  std::erase_if(last_, [&](const auto& entry) { return now - entry.second.at > kForgetAfter; });

  std::optional<std::unordered_map<uint64_t, uint16_t>> listening;
  std::optional<std::vector<ProcessEntry>> processes;
  std::vector<ServiceUsage> out;
  out.reserve(sources.size());
  for (const UsageSource& source : sources) {
    const auto previous = last_.find(source.run);
    if (previous != last_.end() && now - previous->second.at < kReadingLife) {
      out.push_back(previous->second.usage);
      continue;
    }
    if (!listening) listening = listening_sockets();

    std::vector<pid_t> pids;
    if (source.cgroup) {
      pids = cgroup_processes(*source.cgroup);
    } else {
      if (!processes) processes = own_processes();
      pids = command_tree(source, *processes);
    }
    uint64_t ticks = 0;
    uint64_t rss = 0;
    bool any = false;
    std::unordered_set<uint64_t> inodes;
    for (const pid_t pid : pids) {
      const auto cost = process_cost(pid);
      // A process may exit between being listed and being read. If none can be read, `any` stays
      // false and marker mode reports no figures instead of zeros.
      if (!cost) continue;
      any = true;
      ticks += cost->cpu_ticks;
      rss += cost->rss_bytes;
      add_socket_inodes(pid, inodes);
    }

    ServiceUsage usage{.project_id = source.project_id, .service_id = source.service_id};
    for (const uint64_t inode : inodes) {
      if (const auto it = listening->find(inode); it != listening->end()) {
        usage.ports.push_back(it->second);
      }
    }
    // Different sockets can listen on the same port, for instance over IPv4 and IPv6; sorting puts
    // equal ports side by side for std::unique.
    std::sort(usage.ports.begin(), usage.ports.end());
    usage.ports.erase(std::unique(usage.ports.begin(), usage.ports.end()), usage.ports.end());

    Reading reading{.at = now, .cpu_usec = std::nullopt, .command_pid = std::nullopt, .usage = {}};
    std::optional<std::chrono::microseconds> since_start;
    if (source.cgroup) {
      reading.cpu_usec = cgroup_cpu_usec(*source.cgroup);
      usage.memory_bytes = cgroup_memory_bytes(*source.cgroup);
      // Only a fallback, because summing resident memory counts pages shared between processes
      // more than once.
      if (!usage.memory_bytes && any) usage.memory_bytes = rss;
      since_start = std::chrono::duration_cast<std::chrono::microseconds>(now - source.started);
    } else if (any) {
      reading.cpu_usec = ticks_to_usec(ticks);
      reading.command_pid = source.command->pid;
      usage.memory_bytes = rss;
      since_start = running_for(static_cast<pid_t>(source.command->pid));
    }
    // Totals of two different commands must not be subtracted from each other, so the pid has to
    // match. In cgroup mode both pids are empty and compare equal.
    const bool comparable = previous != last_.end() && previous->second.at < now &&
                            previous->second.cpu_usec &&
                            previous->second.command_pid == reading.command_pid;
    if (!reading.cpu_usec) {
      // Nothing to tell.
    } else if (comparable) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::microseconds>(now - previous->second.at);
      const uint64_t before = *previous->second.cpu_usec;
      // A summed total can fall when a process drops out of the tree, and the unsigned difference
      // would then wrap; a fall counts as no use.
      const uint64_t used = *reading.cpu_usec > before ? *reading.cpu_usec - before : 0;
      // For example, 3,000,000 microseconds used over 2,000,000 passed gives 150.0, one and a half
      // cores.
      usage.cpu_percent =
          one_decimal(100.0 * static_cast<double>(used) / static_cast<double>(elapsed.count()));
    } else if (since_start && since_start->count() > 0) {
      // Also reached when the command has changed or the earlier reading had no CPU figure: the
      // result is then the average since the start, so 500,000 microseconds used in 4,000,000
      // gives 12.5.
      usage.cpu_percent = one_decimal(100.0 * static_cast<double>(*reading.cpu_usec) /
                                      static_cast<double>(since_start->count()));
    }
    reading.usage = usage;
    // Overwrites the entry `previous` points at, so it has to follow the comparison. Readings
    // without figures are stored too, which keeps an unreadable run from being tried again at
    // once, and a second source with the same run in this call gets this reading.
    last_.insert_or_assign(source.run, std::move(reading));
    out.push_back(std::move(usage));
  }
  return out;
}

}  // namespace keldora::runner
