#include "shell/run.hpp"

#include <cstdlib>
#include <iostream>

#include "db/database.hpp"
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
  if (!options.data_dir.empty()) return std::filesystem::path(options.data_dir);
  auto resolved = db::default_data_directory();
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

}  // namespace keldora::shell
