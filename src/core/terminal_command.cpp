#include "core/terminal_command.hpp"

#include <fmt/format.h>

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
// a reason to stop reading (which would leave the command writing into a closed pipe). When the
// start of the output was dropped, the first (partial) line goes too, and one line in front says
// how much is missing.
std::vector<std::string> lines_of(std::string_view output, size_t cut, size_t kept_limit) {
  std::vector<std::string> lines;
  if (cut > 0) {
    const size_t newline = output.find('\n');
    const size_t partial = newline == std::string_view::npos ? output.size() : newline + 1;
    output.remove_prefix(partial);
    const std::string kept = kept_limit % (size_t{1} << 20) == 0
                                 ? fmt::format("{} MiB", kept_limit >> 20)
                                 : fmt::format("{} bytes", kept_limit);
    lines.push_back(fmt::format("… {} bytes of earlier output cut (only the newest {} are kept)",
                                cut + partial, kept));
  }
  const std::string text = decode_lossy(output);
  for (std::string_view line : runner::output_lines(text)) {
    while (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::string duration_text(std::chrono::milliseconds duration) {
  using namespace std::chrono;
  if (duration % minutes(1) == 0ms)
    return fmt::format("{} min", duration_cast<minutes>(duration).count());
  if (duration % seconds(1) == 0ms)
    return fmt::format("{} s", duration_cast<seconds>(duration).count());
  return fmt::format("{} ms", duration.count());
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
  Json code = response->code ? Json(*response->code) : Json(nullptr);
  return Json{{"stdout", std::move(response->stdout_lines)},
              {"stderr", std::move(response->stderr_lines)},
              {"code", std::move(code)}};
}

}  // namespace

std::expected<TerminalCommandResponse, std::string> run_terminal_command(
    std::string_view command, const std::optional<std::string>& directory,
    const runner::CaptureLimits& limits) {
  const std::string_view trimmed = runner::trim_whitespace(command);
  if (trimmed.empty()) return std::unexpected(std::string("Command is required"));
  std::optional<std::string> working_directory;
  if (directory) {
    const std::string_view dir = runner::trim_whitespace(*directory);
    if (!dir.empty()) working_directory.emplace(dir);
  }
  // The command leads a process group of its own so that its deadline and shutdown end
  // everything it started. Its input is the null device: nobody can type into a one-off command,
  // and with our terminal as input a background group that reads would be stopped (SIGTTIN) until
  // the deadline; a read gets end of input at once instead.
  const runner::LoginShell shell = runner::current_login_shell();
  auto run = runner::run_captured(
      {.program = shell.program,
       .args = {"-lc", runner::login_shell_prefix(shell) + std::string(trimmed)},
       .directory = std::move(working_directory),
       .stdin_source = runner::ChildStdin::kNull},
      limits);
  if (!run) return std::unexpected(errno_text(run.error()));
  if (!run->status) return std::unexpected(errno_text(run->status.error()));
  TerminalCommandResponse response{
      .stdout_lines = lines_of(run->out, run->out_cut, limits.max_bytes),
      .stderr_lines = lines_of(run->err, run->err_cut, limits.max_bytes),
      .code = run->status->code};
  if (run->ending == runner::RunEnding::kDeadline) {
    response.stderr_lines.push_back(fmt::format(
        "… ended after {}, the time limit of a one-off command", duration_text(limits.deadline)));
  } else if (run->ending == runner::RunEnding::kCancelled) {
    response.stderr_lines.emplace_back("… ended because Keldora is closing");
  }
  return response;
}

void register_terminal_command(Dispatcher& dispatcher, AppContext& /*context*/) {
  dispatcher.add("run_terminal_command", CommandKind::kAsync, run_command);
}

}  // namespace keldora
