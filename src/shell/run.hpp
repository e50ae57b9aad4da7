#pragma once
// The shell: the window (desktop mode) or the loopback server (web mode) around one Core.
#include <optional>
#include <string>

namespace keldora::shell {

struct RunOptions {
  std::string data_dir;  // empty: the per-user data directory
  bool serve = false;    // web mode even when a display is available
  // Web mode's port: 0 picks a free one; none tries 47480 and falls back to a free one.
  std::optional<int> port;
  bool open_browser = true;
};

// Runs until the application exits; returns the process exit status.
int run(const RunOptions& options);

}  // namespace keldora::shell
