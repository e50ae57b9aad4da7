#include "runner/launch_script.hpp"

#include <cstdlib>

#include "lib/environment.hpp"

namespace keldora::runner {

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
  std::string script = "__KELDORA_PWD=\"$PWD\"; if [ -f \"";
  script += shell.rc_file;
  script += "\" ]; then source \"";
  script += shell.rc_file;
  script += "\" 2>/dev/null; fi; cd \"$__KELDORA_PWD\"; ";
  return script;
}

std::string service_launch_script(const LoginShell& shell, std::string_view command) {
  std::string script = login_shell_prefix(shell);
  script += "exec ";
  script += command;
  return script;
}

}  // namespace keldora::runner
