#pragma once
// The login-shell launch script shared by service commands, one-off terminal commands and git:
// remember the starting directory, source the user's interactive configuration file if it exists
// (its output discarded: a banner would otherwise land in the command's output), return to the
// starting directory, then run the command.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldora::runner {

struct LoginShell {
  std::string program;  // the SHELL value as found, or "/bin/zsh"
  std::string rc_file;  // "$HOME/.zshrc" or "$HOME/.bashrc", `$HOME` left for the shell to expand
};

// From the value of SHELL (nullopt when unset). A value that is not valid UTF-8 counts as unset.
[[nodiscard]] LoginShell login_shell_for(std::optional<std::string_view> shell_env);
// From the current environment.
[[nodiscard]] LoginShell current_login_shell();

// Everything before the command: `__KELDORA_PWD="$PWD"; if [ -f "<rc>" ]; then source "<rc>"
// >/dev/null 2>&1; fi; cd "$__KELDORA_PWD"; `
[[nodiscard]] std::string login_shell_prefix(const LoginShell& shell);

// True when `command` is one plain program run with arguments, which `exec` can replace the shell
// with. Lists, pipes, redirections, assignments, builtins and reserved words are not; a false
// "no" only keeps the shell as the parent, so the check errs that way.
[[nodiscard]] bool is_simple_command(std::string_view command);

// The service launch: the prefix, then the command exactly as stored. A simple command is run
// with `exec`, so that the child's pid is the command's own; anything else runs as the user wrote
// it, with the shell as its parent (a stop reaches both through the process group).
//
// `names` are variables to set after the rc file (so that it cannot override them): each value
// travels in the child's environment as `__KELDORA_ENV_<index>` and the script only copies it
// (`export NAME="$__KELDORA_ENV_0"`), so no value is ever part of the script's text. Each name
// must be a valid variable name (env_file.hpp).
[[nodiscard]] std::string service_launch_script(const LoginShell& shell, std::string_view command,
                                                const std::vector<std::string>& names = {});

// The environment entry that carries the value of the `index`th name to the script.
[[nodiscard]] std::string variable_carrier(size_t index, std::string_view value);

}  // namespace keldora::runner
