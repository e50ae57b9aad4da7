#include "shell/run.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <utility>

#include "db/database.hpp"
#include "shell/facilities.hpp"
#include "shell/front_ends.hpp"

namespace keldora::shell {
namespace {

constexpr int kDisplayAttempts = 5;
constexpr auto kDisplayRetryPause = std::chrono::milliseconds(200);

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
  // Checked before touching GTK, which would otherwise print its own complaint. A display that is
  // named but does not answer yet (a session's autostart racing its display server, a busy X
  // server) is asked again for a moment before the window gives way to web mode.
  if (display_named()) {
    for (int attempt = 0; attempt < kDisplayAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kDisplayRetryPause);
      if (init_desktop()) return run_desktop(options);
    }
  }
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

namespace {

// Tests that must reach the peer check as another user widen the socket (and only they can).
mode_t control_socket_mode() {
  const char* value = std::getenv("KELDORA_TEST_SOCKET_MODE");
  if (value == nullptr || !test_hooks_enabled()) return 0600;
  return static_cast<mode_t>(std::strtoul(value, nullptr, 8) & 0777);
}

}  // namespace

std::expected<std::unique_ptr<control::Owner>, control::OwnerStartError> start_owner(
    const std::filesystem::path& data_dir, std::function<void(ReplyFn)> present) {
  return control::Owner::start({.data_dir = data_dir,
                                .socket_mode = control_socket_mode(),
                                .limits = outbox_limits_from_environment(),
                                .present = std::move(present)});
}

}  // namespace keldora::shell
