#pragma once
// Start-up recovery after Keldora was killed (SIGKILL, a crash, a lost session): its services
// went on running and hold their ports. At the next start on the same data directory, whatever
// an instance that is gone left running (found by its service marker) is stopped with the usual
// interrupt-terminate-kill procedure, and those services are stored as stopped.
//
// Never touches a process of another data directory, of another user, of an instance that is
// still alive, or a pid that was reused (see kill.hpp).
#include <cstddef>

#include "runner/service_marker.hpp"

namespace keldora::db {
class Database;
}

namespace keldora::runner {

struct RecoveryReport {
  size_t stopped_processes = 0;
};

// Blocks for up to about 1.25 s when something was found, else for one scan of /proc.
[[nodiscard]] RecoveryReport stop_left_running(db::Database& db, const MarkerOwner& owner);

}  // namespace keldora::runner
