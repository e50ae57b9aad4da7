#include "runner/launch_script.hpp"

#include <array>
#include <cstdlib>

#include "lib/environment.hpp"

namespace keldora::runner {
namespace {

// Words that `exec` cannot run: reserved words, and builtins that have no program of their own or
// whose program would not act on this shell (`cd`, `source`, `export`...).
constexpr std::array<std::string_view, 57> kShellWords = {
    "!",       "[[",      "]]",      "in",      "end",      "{",        "}",       "if",
    "then",    "else",    "elif",    "fi",      "case",     "esac",     "for",     "select",
    "while",   "until",   "do",      "done",    "function", "time",     "coproc",  "repeat",
    "foreach", ".",       ":",       "source",  "cd",       "pushd",    "popd",    "export",
    "unset",   "set",     "eval",    "exec",    "exit",     "return",   "shift",   "trap",
    "ulimit",  "umask",   "alias",   "unalias", "readonly", "local",    "declare", "typeset",
    "let",     "builtin", "command", "shopt",   "setopt",   "unsetopt", "emulate", "autoload",
    "noglob"};

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

bool is_simple_command(std::string_view command) {
  // Control operators, subshells, pipes and redirections: the shell has to run these itself.
  if (command.find_first_of(";&|()<>`\n\r") != std::string_view::npos) return false;
  size_t begin = 0;
  while (begin < command.size() && is_blank(command[begin])) ++begin;
  size_t end = begin;
  while (end < command.size() && !is_blank(command[end])) ++end;
  const std::string_view first = command.substr(begin, end - begin);
  if (first.empty()) return false;
  // An assignment (`FOO=1 ./server`) or a quoted or escaped word the check cannot read plainly.
  if (first.find_first_of("=\"'\\$") != std::string_view::npos) return false;
  for (const auto word : kShellWords) {
    if (first == word) return false;
  }
  return true;
}

LoginShell login_shell_for(std::optional<std::string_view> shell_env) {
  LoginShell shell;
  shell.program = login_shell_program(shell_env);
  // Only the last three bytes decide: a zsh anywhere on disk reads .zshrc, everything else .bashrc.
  shell.rc_file = shell.program.size() >= 3 && shell.program.ends_with("zsh") ? "$HOME/.zshrc"
                                                                              : "$HOME/.bashrc";
  return shell;
}

LoginShell current_login_shell() {
  const char* value = std::getenv("SHELL");
  return login_shell_for(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string login_shell_prefix(const LoginShell& shell) {
  // Both streams of the rc file are discarded: a banner on stdout would land in git answers,
  // one-off output and service logs.
  std::string script = "__KELDORA_PWD=\"$PWD\"; if [ -f \"";
  script += shell.rc_file;
  script += "\" ]; then source \"";
  script += shell.rc_file;
  script += "\" >/dev/null 2>&1; fi; cd \"$__KELDORA_PWD\"; ";
  return script;
}

std::string variable_carrier(size_t index, std::string_view value) {
  return "__KELDORA_ENV_" + std::to_string(index) + "=" + std::string(value);
}

std::string service_launch_script(const LoginShell& shell, std::string_view command,
                                  const std::vector<std::string>& names) {
  std::string script = login_shell_prefix(shell);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string carrier = "__KELDORA_ENV_" + std::to_string(i);
    script += "export " + names[i] + "=\"$" + carrier + "\"; unset " + carrier + "; ";
  }
  if (is_simple_command(command)) script += "exec ";
  script += command;
  return script;
}

}  // namespace keldora::runner
