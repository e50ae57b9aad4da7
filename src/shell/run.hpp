#pragma once
// The shell: the window (desktop mode) or the loopback server (web mode) around one Core.
#include <string>

namespace keldora::shell {

struct RunOptions {
  std::string data_dir;  // empty: the per-user data directory
  bool serve = false;    // web mode even when a display is available
  int port = 0;          // web mode port; 0 picks a free one
  bool open_browser = true;
};

// Runs until the application exits; returns the process exit status.
int run(const RunOptions& options);

}  // namespace keldora::shell
