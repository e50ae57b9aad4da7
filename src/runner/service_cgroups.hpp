#pragma once
// Where a service's processes live, so that a stop ends exactly what the service runs.
//
// Cgroup mode: Keldora owns a delegated cgroup v2 subtree and every run of a service gets a
// child cgroup of its own:
//
//   <subtree>/<data-dir tag>-<instance>/svc-<project>-<service>-<n>
//
// (the instance cgroup is one core's, named like its service marker's fields; `n` counts the
// runs of that core). Everything a run starts is in its cgroup, whatever its session, process
// group or environment, and nothing else is; a process that moves itself to another cgroup
// (a desktop does so for an application it launches) has left the service.
//
// On a systemd desktop the subtree is a transient scope of the user manager with Delegate=yes,
// `keldora-<pid>-<start time>.scope` in app.slice, made once per process: `busctl --user call
// ... StartTransientUnit` with our own pid (a child process, so that no D-Bus library is needed
// below the shell and a failure simply means marker mode), then Keldora itself moves to the
// scope's leaf `keldora`, so that the memory controller can be enabled for the runs. Other
// Keldora processes' scopes are its siblings, which is where start-up recovery looks.
//
// Marker mode, when there is no such subtree (no cgroup v2, no user manager, the scope was
// refused, nothing writable): runs are tracked by process group and service marker, and a marked
// process that lives in another cgroup than the one it started in is spared.
//
// Test builds: with KELDORA_TEST_HOOKS=1, KELDORA_CGROUP_ROOT=DIR makes DIR (a writable cgroup v2
// directory) the subtree, and KELDORA_CGROUP_ROOT=none forces marker mode.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runner/service_key.hpp"
#include "runner/service_marker.hpp"

namespace keldora::runner {

struct ServiceTracking {
  std::optional<std::filesystem::path> subtree = {};  // nothing: marker mode
  bool own_scope = false;    // the subtree is this process's scope; other Keldoras' are siblings
  std::string why_not = {};  // marker mode: the reason, e.g. "no cgroup v2"

  // "cgroup (PATH)" or "process marker (no delegated cgroup: REASON)".
  [[nodiscard]] std::string description() const;
};

// Decides the mode for a new core. The scope is asked for once per process (about 20 ms when
// there is a user manager); the test hook is read every time.
[[nodiscard]] ServiceTracking find_service_tracking();

// The directories whose children are instance cgroups: the subtree, and in a scope of our own
// also every `keldora-*.scope` beside it. Empty in marker mode.
[[nodiscard]] std::vector<std::filesystem::path> instance_parents(const ServiceTracking& tracking);

[[nodiscard]] std::string instance_cgroup_name(const MarkerOwner& owner);
struct InstanceName {
  std::string data_dir_tag;
  std::string instance;
};
[[nodiscard]] std::optional<InstanceName> parse_instance_cgroup_name(std::string_view name);

// One core's runs: makes a cgroup per run, removes it once the run has ended and it is empty.
// A run that ended with processes left in its cgroup (something it started outlives it) keeps
// its cgroup until the next stop of the same service ends them. Thread-safe.
class RunCgroups {
 public:
  RunCgroups(ServiceTracking tracking, MarkerOwner owner);
  // Removes the cgroups of ended runs that are empty by now, and the instance cgroup when
  // nothing is left in it; anything else is left to the next start's recovery.
  ~RunCgroups();
  RunCgroups(const RunCgroups&) = delete;
  RunCgroups& operator=(const RunCgroups&) = delete;

  [[nodiscard]] const ServiceTracking& tracking() const { return tracking_; }

  // A new run of a service. In cgroup mode its cgroup exists when this returns; should it not be
  // possible to make one, the run is tracked as in marker mode (and that is logged).
  [[nodiscard]] ServiceRun place(std::string_view project_id, std::string_view service_id);
  // The run's chain has ended.
  void ended(const ServiceKey& key, const ServiceRun& run);
  // Cgroups of the service's ended runs that still hold processes.
  [[nodiscard]] std::vector<std::filesystem::path> left_over(const ServiceKey& key);

 private:
  // Tries to remove every kept cgroup; drops those that are gone. Under mutex_.
  void prune_locked();

  const ServiceTracking tracking_;
  const MarkerOwner owner_;
  std::mutex mutex_;  // guards instance_made_ and kept_
  bool instance_made_ = false;
  std::unordered_map<ServiceKey, std::vector<std::filesystem::path>, ServiceKeyHash> kept_;
  std::atomic<unsigned> runs_{0};
};

}  // namespace keldora::runner
