#pragma once
// Start-up recovery after Keldora was killed (SIGKILL, a crash, a lost session): its services
// went on running and hold their ports. At the next start on the same data directory, whatever
// an instance that is gone left running is stopped with the usual interrupt-terminate-kill
// procedure, and those services are stored as stopped. Found are:
//
// - in cgroup mode, the populated service cgroups of the instance cgroups of gone instances
//   (service_cgroups.hpp); those instance cgroups are removed afterwards;
// - in either mode, processes carrying a gone instance's service marker that still live in the
//   cgroup they started in (an instance that ran in marker mode left nothing else to go by).
//
// Never touches a process of another data directory, of another user, of an instance that is
// still alive, one that moved to another cgroup, or a pid that was reused (see kill.hpp).
#include <cstddef>

#include "runner/service_cgroups.hpp"
#include "runner/service_marker.hpp"

namespace keldora::db {
class Database;
}

namespace keldora::runner {

struct RecoveryReport {
  size_t stopped_processes = 0;
};

// Blocks for up to about 2.25 s when something was found, else for one scan of /proc (and of the
// instance cgroups).
[[nodiscard]] RecoveryReport stop_left_running(db::Database& db, const MarkerOwner& owner,
                                               const ServiceTracking& tracking);

}  // namespace keldora::runner
