/*
 * Picks the login shell and the home directory from the process environment, falling back on a
 * fixed shell or the password database.
 */
#include "lib/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lib/utf8.hpp"

namespace keldora {

std::string login_shell_program(std::optional<std::string_view> shell_env) {
  return shell_env && is_valid_utf8(*shell_env) ? std::string(*shell_env) : "/bin/zsh";
}

std::string login_shell_program() {
  const char* value = std::getenv("SHELL");
  // A string_view must not be built from a null pointer, so an unset SHELL is passed as nullopt.
  return login_shell_program(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  // Without HOME (services, cron), the password database still knows it.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; the fixed size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing account is not an error: the call returns 0 and leaves `found` null, so both are
  // tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace keldora
