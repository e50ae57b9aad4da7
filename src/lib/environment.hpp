#pragma once
// What the core takes from the user's environment, decided in one place: the login shell that
// services, one-off commands, git and terminals run in, and the home directory.
#include <optional>
#include <string>
#include <string_view>

namespace keldora {

// The login shell for a SHELL value (nullopt when unset): the value as found, or "/bin/zsh" when
// it is unset or not valid UTF-8.
[[nodiscard]] std::string login_shell_program(std::optional<std::string_view> shell_env);
// The same, from the current environment.
[[nodiscard]] std::string login_shell_program();

// HOME when it is an absolute path, else the account's home directory from the password
// database when that is absolute; nullopt when neither is. A relative HOME would make every
// path built on it depend on the current directory, so it counts as unset.
[[nodiscard]] std::optional<std::string> home_directory();

}  // namespace keldora
