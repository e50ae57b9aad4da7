#pragma once
// What a running service costs: CPU, memory and the TCP ports it listens on.
//
// In cgroup mode all three come from the run's cgroup (cpu.stat, memory.current when the memory
// controller is on, else the summed resident memory of its processes; their sockets). In marker
// mode the processes are the running command's process group and their descendants (those still
// in the cgroup the service started in), found in one pass over /proc per reading for all the
// services read together. Ports are the LISTEN sockets of /proc/net/tcp and tcp6 whose inodes
// the processes hold.
//
// Cheap by design: nothing is read until someone asks, and a service is read at most every 2 s;
// asks in between get the last reading. CPU % is the time used since the previous reading over
// the time passed (100 is one core busy; a first reading covers the time since the run, or in
// marker mode the running command, began). Thread-safe: one reading at a time.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runner/process.hpp"

namespace keldora::runner {

// One running service as the meter sees it.
struct UsageSource {
  std::string project_id;
  std::string service_id;
  uint64_t run = 0;  // distinct for every run of the runner
  std::optional<std::filesystem::path> cgroup;
  std::optional<ProcessInfo> command;      // marker mode: the command running now
  std::optional<std::string> home_cgroup;  // marker mode: where its processes started
  std::chrono::steady_clock::time_point started;
};

struct ServiceUsage {
  std::string project_id;
  std::string service_id;
  std::optional<double> cpu_percent = {};     // nothing while no process can be read
  std::optional<uint64_t> memory_bytes = {};  // likewise
  std::vector<uint16_t> ports = {};           // ascending, each once
};

class UsageMeter {
 public:
  // One entry per source, in the same order.
  [[nodiscard]] std::vector<ServiceUsage> read(const std::vector<UsageSource>& sources);

 private:
  using Clock = std::chrono::steady_clock;
  struct Reading {
    Clock::time_point at;
    std::optional<uint64_t> cpu_usec;     // nothing when it could not be read
    std::optional<uint32_t> command_pid;  // marker mode: whose processes were summed
    ServiceUsage usage;
  };

  std::mutex mutex_;  // guards last_, and keeps readings one at a time
  std::unordered_map<uint64_t, Reading> last_;
};

}  // namespace keldora::runner
