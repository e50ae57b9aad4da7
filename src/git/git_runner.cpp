#include "git/git_runner.hpp"

#include <utility>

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
    line += shell_escape(arg);
  }
  return line;
}

std::chrono::milliseconds git_deadline(GitRunKind kind) {
  return kind == GitRunKind::kInspect ? std::chrono::seconds(15) : std::chrono::seconds(120);
}

GitRunResult run_git_command(std::string_view directory, const std::vector<std::string>& args,
                             GitRunKind kind) {
  const runner::LoginShell shell = runner::current_login_shell();
  auto captured = runner::run_captured(
      {.program = shell.program,
       .args = {"-lc", runner::login_shell_prefix(shell) + git_command_line(args)},
       .directory = std::string(directory),
       .stdin_source = runner::ChildStdin::kNull},
      {.deadline = git_deadline(kind)});
  if (!captured) return std::unexpected(std::error_code(captured.error(), std::generic_category()));
  GitRun run;
  run.out = std::move(captured->out);
  run.err = std::move(captured->err);
  if (captured->status) run.exit_code = captured->status->code;
  return run;
}

}  // namespace keldora::git
