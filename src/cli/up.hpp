#pragma once
// `keldora up`: runs a project's services in the foreground. Starts the chosen services in the
// page's launch order (each after the chosen services it depends on are running, or have ended),
// prints their output and status changes (LogFormat) until they have all ended or a stop signal
// arrives, then stops what still runs in reverse order and waits for it to end. A chosen service
// that already runs (started elsewhere) is followed but left running.
//
// A second stop signal leaves at once (the remaining stops are sent, not waited for).
//
// Exit status: 0 when every service started, ran and ended cleanly (stopped, or exited with 0);
// 1 when one could not start or failed (a missing directory, a failed command), or the run left
// at once before they had ended; 2 when the command line names no usable project or service, or
// the file given does not read.
// Messages of its own go to stderr, so stdout carries only the services' lines.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldora::cli {

struct UpOptions {
  std::filesystem::path data_dir;  // empty: the per-user data directory
  std::optional<std::string> project;
  // A keldora.yaml instead of `project`: the project of the file's name, made from the file when
  // the data directory has none of that name yet.
  std::optional<std::filesystem::path> file = {};
  std::vector<std::string> services;
  bool colour = false;
  int out_fd = 1;
  // With a page: web mode owns the directory (unless a Keldora already does) and this run
  // attaches to it, as it would to a window.
  bool serve = false;
  std::optional<int> port;
  bool open_browser = true;
};

// Opens the data directory's core in this process and runs the services in it. Call it before
// anything has started a thread (see StopSignals).
[[nodiscard]] int run_up(const UpOptions& options);

}  // namespace keldora::cli
