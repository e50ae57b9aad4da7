#pragma once
// The owner of a data directory without a window: the lock, the core and the control socket,
// for `keldora up` and for tests. The window and web mode assemble the same parts themselves.
//
// Start-up order: the lock (refused at once when another owner holds it), then the core (which
// stops what a killed owner left running), then the socket, so that a client that reaches the
// socket always finds a complete owner. Shutdown (`shutdown`, or the destructor): nothing waits
// for slow clients any more, the core stops every service and terminal session (their last
// events still go out), then the socket closes, the core goes and the lock is released.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge/peer.hpp"
#include "control/control_server.hpp"
#include "control/data_dir_lock.hpp"
#include "core/core.hpp"
#include "lib/event_sink.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::control {

struct OwnerOptions {
  std::filesystem::path data_dir;  // resolved: --data-dir or the per-user directory
  // Gets every event too, after the socket's clients (e.g. `up` printing log lines). Its
  // `emit_paced` may block to pace the services. Must outlive the Owner.
  EventSink* events = nullptr;
  mode_t socket_mode = 0600;  // wider only in tests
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

  // Async-signal-safe; `wait_for_stop` returns once it was called.
  void request_stop() noexcept;
  void wait_for_stop();

  // See above; blocks until every service and session has ended. Safe to call more than once.
  void shutdown();

 private:
  class FanOut;
  Owner() = default;

  std::optional<DataDirLock> lock_;
  std::unique_ptr<FanOut> fan_out_;
  bridge::PeerSet peers_;
  std::unique_ptr<Core> core_;  // after the sinks: it reports to them until it is destroyed
  std::unique_ptr<ControlServer> server_;
  UniqueFd stop_;  // eventfd written by request_stop
  bool shut_down_ = false;
};

}  // namespace keldora::control
