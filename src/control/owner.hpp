#pragma once
// The owner of a data directory: the lock, the core and the control socket. Every process that
// owns a directory holds one: `keldora up`, the window and web mode (their pages join `peers()`
// beside the socket's subscribers), and tests.
//
// Start-up order: the lock (refused at once when another owner holds it), then the core, which
// stops what a killed owner left running (only a process holding the lock may: it alone knows
// that no live owner runs those services), then the socket, so that a client that reaches the
// socket always finds a complete owner.
//
// Shutdown (`shutdown`, or the destructor), the one teardown of every front end: nothing waits
// for slow consumers any more (the PeerSet's pacing is closed), the core stops every service and
// terminal session, then up to 3 s pass for the chains to report their last lines and final
// statuses, which the socket's clients are then given up to a second to take as it closes; the
// core goes next and the lock last.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/outbox.hpp"
#include "bridge/peer.hpp"
#include "control/control_server.hpp"
#include "control/data_dir_lock.hpp"
#include "core/core.hpp"
#include "lib/event_sink.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::control {

struct OwnerOptions {
  std::filesystem::path data_dir;  // resolved: --data-dir or the per-user directory
  // Gets every event too, after the socket's clients and pages (e.g. `up` printing log lines).
  // Its `emit_paced` may block to pace the services. Must outlive the Owner.
  EventSink* events = nullptr;
  mode_t socket_mode = 0600;         // wider only in tests
  bridge::OutboxLimits limits = {};  // of each socket client's outbox
  // Answers `owner:present` by bringing the window to the front, from the socket's threads; must
  // reply once. Empty: the owner has no window and the command is unknown.
  std::function<void(ReplyFn)> present = {};
};

struct OwnerStartError {
  std::optional<pid_t> held_by;  // another owner has the directory (its pid, 0 when unknown)
  std::string text;              // "keldora: already running for DIR (pid N)" or what failed
};

class Owner {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<Owner>, OwnerStartError> start(
      OwnerOptions options);

  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  [[nodiscard]] Core& core() { return *core_; }
  // Where the socket's subscribers are, and where a front end adds its pages (main thread) so
  // that they get every event in the same order. A page stays until removed or the Owner goes.
  [[nodiscard]] bridge::PeerSet& peers() { return peers_; }

  // Async-signal-safe; `wait_for_stop` returns once it was called.
  void request_stop() noexcept;
  void wait_for_stop();

  // See above; blocks until every service and session has ended and the chains have reported
  // (at most about 4.5 s). The socket still answers until the Owner is destroyed. Safe to call
  // more than once.
  void shutdown();

 private:
  class FanOut;
  Owner() = default;

  std::optional<DataDirLock> lock_;  // first in, last out
  std::unique_ptr<FanOut> fan_out_;
  bridge::PeerSet peers_;
  std::unique_ptr<Core> core_;  // after the sinks: it reports to them until it is destroyed
  std::unique_ptr<ControlServer> server_;  // after the core: it routes to it
  UniqueFd stop_;                          // eventfd written by request_stop
  bool shut_down_ = false;
};

}  // namespace keldora::control
