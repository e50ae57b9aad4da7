#pragma once
// The two front ends behind `run`, and what they share at start-up. No GTK or soup types here.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "bridge/peer.hpp"
#include "control/control_server.hpp"
#include "control/data_dir_lock.hpp"
#include "core/core.hpp"
#include "shell/run.hpp"

namespace keldora::shell {

// Initialises GTK. False when there is no display to show a window on.
[[nodiscard]] bool init_desktop();
// The window; needs init_desktop() first. Returns the exit status.
[[nodiscard]] int run_desktop(const RunOptions& options);
// The loopback server; never initialises GTK. Returns the exit status.
[[nodiscard]] int run_web(const RunOptions& options);

// The data directory in use: --data-dir or the per-user one. On failure prints the fatal error.
[[nodiscard]] std::optional<std::filesystem::path> resolve_data_dir(const RunOptions& options);

// Opens the core (database included) reporting to `events`. On failure prints the fatal error
// ("keldora: fatal: " and the error's text) on standard error and returns null.
[[nodiscard]] std::unique_ptr<Core> open_core(const std::filesystem::path& data_dir,
                                              EventSink& events);

// Takes the data directory for this process. When another owner holds it, prints
// "keldora: already running for DIR (pid N)" (or the fatal error) and returns nullopt.
[[nodiscard]] std::optional<control::DataDirLock> take_data_dir(
    const std::filesystem::path& data_dir);

// Serves the control socket for `core`, adding subscribers to `peers`; `present` (the window's)
// brings the window to the front. On failure prints the fatal error and returns null.
[[nodiscard]] std::unique_ptr<control::ControlServer> serve_control_socket(
    const std::filesystem::path& data_dir, Core& core, bridge::PeerSet& peers,
    std::function<void(ReplyFn)> present = {});

}  // namespace keldora::shell
