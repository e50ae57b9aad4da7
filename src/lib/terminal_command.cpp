/*
 * Runs one shell command typed by the user and returns its output as lines with the exit code. The
 * dispatcher calls `run_command`, which checks the JSON payload and turns the reply back into
 * JSON; the work between is `run_terminal_command`, which trims its input, runs the command
 * through the login shell and splits what was captured. Errors travel as text in `std::expected`,
 * and a command that merely exits with a non-zero code is not one of them.
 */
#include "lib/terminal_command.hpp"

#include <utility>

#include "lib/args.hpp"
#include "lib/errno_text.hpp"
#include "lib/utf8.hpp"
#include "runner/captured_run.hpp"
#include "runner/launch_script.hpp"
#include "runner/text.hpp"

namespace keldora {
namespace {

// Every line without the carriage returns at its end. A line that is not UTF-8 is repaired, never
// a reason to stop reading (which would leave the command writing into a closed pipe).
std::vector<std::string> lines_of(std::string_view output) {
  const std::string text = decode_lossy(output);
  std::vector<std::string> lines;
  for (std::string_view line : runner::output_lines(text)) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    // Copies the view into a string of its own, since `text` is gone once the function returns.
    lines.emplace_back(line);
  }
  return lines;
}

CommandResult run_command(const Json& raw) {
  const auto payload = Args("run_terminal_command", raw).record("payload");
  if (!payload) return std::unexpected(payload.error());
  const auto command = payload->required_string("command");
  if (!command) return std::unexpected(command.error());
  const auto directory = payload->optional_string("directory");
  if (!directory) return std::unexpected(directory.error());

  auto response = run_terminal_command(*command, *directory);
  if (!response) return std::unexpected(std::move(response.error()));
  // A run without an exit code gives null, so a successful reply has the "code" key either way.
  Json code = response->code ? Json(*response->code) : Json(nullptr);
  return Json{{"stdout", std::move(response->stdout_lines)},
              {"stderr", std::move(response->stderr_lines)},
              {"code", std::move(code)}};
}

}  // namespace

std::expected<TerminalCommandResponse, std::string> run_terminal_command(
    std::string_view command, const std::optional<std::string>& directory) {
  const std::string_view trimmed = runner::trim_whitespace(command);
  if (trimmed.empty()) return std::unexpected(std::string("Command is required"));
  std::optional<std::string> working_directory;
  // A blank directory counts as none given: "  " trims to nothing and leaves `working_directory`
  // unset.
  if (directory) {
    const std::string_view dir = runner::trim_whitespace(*directory);
    if (!dir.empty()) working_directory.emplace(dir);
  }
  // Standard input stays the application's own; no process group: the command is not a service.
  const runner::LoginShell shell = runner::current_login_shell();
  auto run = runner::run_captured(
      {.program = shell.program,
       .args = {"-lc", runner::login_shell_prefix(shell) + std::string(trimmed)},
       .directory = std::move(working_directory),
       .stdin_source = runner::ChildStdin::kInherited});
  if (!run) return std::unexpected(errno_text(run.error()));
  // The run can succeed while its status is an error; the captured output is then dropped and only
  // the error text is returned.
  if (!run->status) return std::unexpected(errno_text(run->status.error()));
  return TerminalCommandResponse{.stdout_lines = lines_of(run->out),
                                 .stderr_lines = lines_of(run->err),
                                 .code = run->status->code};
}

void register_terminal_command(Dispatcher& dispatcher, AppContext& /*context*/) {
  dispatcher.add("run_terminal_command", CommandKind::kAsync, run_command);
}

}  // namespace keldora
