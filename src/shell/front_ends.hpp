#pragma once
// The two front ends behind `run`, and what they share at start-up. No GTK or soup types here.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "control/owner.hpp"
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

// The data directory's owner for this process, as `keldora up` has it (lock, core, control
// socket, one teardown), with the shell's test settings for the socket. `present` (the window's)
// brings the window to the front. Prints nothing: the caller reports the error's text.
[[nodiscard]] std::expected<std::unique_ptr<control::Owner>, control::OwnerStartError> start_owner(
    const std::filesystem::path& data_dir, std::function<void(ReplyFn)> present = {});

}  // namespace keldora::shell
