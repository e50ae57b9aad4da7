/*
 * Runs one git command and returns its exit code and raw output. A run first tries to start git
 * directly in the captured login environment and, if that is not possible, hands a quoted command
 * line to the login shell. Both ways take the same limits, null input and lock setting, so callers
 * need not know which was used.
 */
#include "git/git_runner.hpp"

#include <utility>

#include "git/login_environment.hpp"
#include "git/shell_escape.hpp"
#include "lib/utf8.hpp"
#include "runner/captured_run.hpp"
#include "runner/launch_script.hpp"

namespace keldora::git {

std::string GitRun::out_text() const {
  return decode_lossy(out);
}
std::string GitRun::err_text() const {
  return decode_lossy(err);
}

std::string git_command_line(const std::vector<std::string>& args) {
  std::string line = "git";
  for (const auto& arg : args) {
    line += ' ';
    // Quoting each argument separately keeps "a b" one word once the shell has parsed the line.
    line += shell_escape(arg);
  }
  return line;
}

std::chrono::milliseconds git_deadline(GitRunKind kind) {
  return kind == GitRunKind::kInspect ? std::chrono::seconds(15) : std::chrono::seconds(120);
}

namespace {

constexpr const char* kNoOptionalLocks = "GIT_OPTIONAL_LOCKS=0";

}  // namespace

namespace {

// Git itself, started in the captured login environment; nothing when that environment cannot
// be had or holds no git (the shell then answers as it always did, "git: command not found").
std::optional<std::expected<runner::CapturedRun, int>> run_directly(
    std::string_view directory, const std::vector<std::string>& args,
    const runner::CaptureLimits& limits) {
  // An empty optional means git was not started, so the caller may use the shell. A launch that
  // was tried and failed comes back as an inner error instead and is not repeated there.
  const auto environment = login_environment();
  if (!environment) return std::nullopt;
  // The directory is passed along because relative PATH entries count from it: "rel" with /r/run
  // means /r/run/rel.
  auto git = find_program("git", (*environment)->path, directory);
  if (!git) return std::nullopt;
  return runner::run_captured({.program = std::move(*git),
                               .args = args,
                               .directory = std::string(directory),
                               .stdin_source = runner::ChildStdin::kNull,
                               .environment_overrides = {kNoOptionalLocks},
                               .environment = (*environment)->variables},
                              limits);
}

std::expected<runner::CapturedRun, int> run_through_shell(std::string_view directory,
                                                          const std::vector<std::string>& args,
                                                          const runner::CaptureLimits& limits) {
  const runner::LoginShell shell = runner::current_login_shell();
  return runner::run_captured(
      {.program = shell.program,
       .args = {"-lc", runner::login_shell_prefix(shell) + git_command_line(args)},
       .directory = std::string(directory),
       .stdin_source = runner::ChildStdin::kNull,
       .environment_overrides = {kNoOptionalLocks}},
      limits);
}

}  // namespace

GitRunResult run_git_command(std::string_view directory, const std::vector<std::string>& args,
                             GitRunKind kind) {
  const runner::CaptureLimits limits{
      .deadline = git_deadline(kind),
      .on_close = kind == GitRunKind::kSwitch ? runner::OnClose::kFinish : runner::OnClose::kEnd};
  auto direct = run_directly(directory, args, limits);
  auto captured = direct ? std::move(*direct) : run_through_shell(directory, args, limits);
  // The int is an errno value such as ENOENT for a missing directory, which the generic category
  // turns into a comparable error.
  if (!captured) return std::unexpected(std::error_code(captured.error(), std::generic_category()));
  GitRun run;
  run.out = std::move(captured->out);
  run.err = std::move(captured->err);
  // Without a status exit_code stays empty, and since an empty optional never equals 0,
  // succeeded() is false.
  if (captured->status) run.exit_code = captured->status->code;
  return run;
}

}  // namespace keldora::git
