#include "shell/run.hpp"

#include <cstdlib>
#include <iostream>

#include "control/owner_commands.hpp"
#include "db/database.hpp"
#include "shell/facilities.hpp"
#include "shell/front_ends.hpp"

namespace keldora::shell {
namespace {

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int run(const RunOptions& options) {
  if (options.serve) return run_web(options);
  // Checked before touching GTK, which would otherwise print its own complaint.
  if (display_named() && init_desktop()) return run_desktop(options);
  std::cerr << "keldora: no display available; starting web mode instead\n";
  RunOptions web = options;
  web.open_browser = false;  // there is no screen to open it on
  return run_web(web);
}

std::optional<std::filesystem::path> resolve_data_dir(const RunOptions& options) {
  auto resolved = db::resolve_data_directory(options.data_dir);
  if (!resolved) {
    std::cerr << "keldora: fatal: " << resolved.error().display() << "\n";
    return std::nullopt;
  }
  return *resolved;
}

std::unique_ptr<Core> open_core(const std::filesystem::path& data_dir, EventSink& events) {
  auto core = Core::open({.data_dir = data_dir, .events = &events});
  if (!core) {
    std::cerr << "keldora: fatal: " << core.error() << "\n";
    return nullptr;
  }
  return std::move(*core);
}

std::optional<control::DataDirLock> take_data_dir(const std::filesystem::path& data_dir) {
  auto lock = control::DataDirLock::acquire(data_dir);
  if (lock) return std::move(*lock);
  if (const auto* held = std::get_if<control::HeldBy>(&lock.error())) {
    std::cerr << control::already_running_text(data_dir, held->pid) << "\n";
  } else {
    std::cerr << "keldora: fatal: " << std::get<control::LockFailure>(lock.error()).text << "\n";
  }
  return std::nullopt;
}

namespace {

// Tests that must reach the peer check as another user widen the socket (and only they can).
mode_t control_socket_mode() {
  const char* value = std::getenv("KELDORA_TEST_SOCKET_MODE");
  if (value == nullptr || !test_hooks_enabled()) return 0600;
  return static_cast<mode_t>(std::strtoul(value, nullptr, 8) & 0777);
}

}  // namespace

std::unique_ptr<control::ControlServer> serve_control_socket(const std::filesystem::path& data_dir,
                                                             Core& core, bridge::PeerSet& peers,
                                                             std::function<void(ReplyFn)> present) {
  auto server =
      control::ControlServer::start({.data_dir = data_dir,
                                     .route = control::owner_route(core, std::move(present)),
                                     .events = &peers,
                                     .limits = outbox_limits_from_environment(),
                                     .mode = control_socket_mode()});
  if (!server) {
    std::cerr << "keldora: fatal: " << server.error() << "\n";
    return nullptr;
  }
  return std::move(*server);
}

}  // namespace keldora::shell
