#pragma once
// One-off terminal commands (`run_terminal_command`): one line of shell text run to completion
// in the user's login shell, with the same launch script as a service command but without
// `exec` or a terminal. Each call is independent; nothing is shared with the terminal sessions.
// The call blocks until the process has ended and both of its output streams are read to the
// end, so it runs on the task pool. It is bounded like every captured run: its own process
// group, the newest 8 MiB of each output (a first line says how much was cut), ten minutes,
// and ended at shutdown; a line at the end of stderr says when it was ended early.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "runner/captured_run.hpp"

namespace keldora {

struct TerminalCommandResponse {
  std::vector<std::string> stdout_lines;  // valid UTF-8, without line endings
  std::vector<std::string> stderr_lines;
  std::optional<int32_t> code;  // none when a signal ended the process
};

// Fails with "Command is required" for blank text, or with the system's error text when the
// shell cannot be started (a missing directory among others) or waited for, or "Operation
// canceled" once shutdown has begun. `limits` are the defaults above except in tests.
[[nodiscard]] std::expected<TerminalCommandResponse, std::string> run_terminal_command(
    std::string_view command, const std::optional<std::string>& directory,
    const runner::CaptureLimits& limits = {});

void register_terminal_command(Dispatcher& dispatcher, AppContext& context);

}  // namespace keldora
