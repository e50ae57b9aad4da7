#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "db/database.hpp"

namespace keldora::db {
namespace {

// An environment value counts only when it is an absolute path; XDG says relative values are
// invalid and must be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> home_directory() {
  if (auto home = absolute_env("HOME")) return home;
  // Without HOME (services, cron), the password database still knows it.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

DbResult<std::filesystem::path> default_data_directory() {
#ifdef __APPLE__
  auto home = home_directory();
  if (!home) return std::unexpected(DbError::path_unavailable("the home directory is unknown"));
  return *home / "Library" / "Application Support" / std::string(kAppId);
#else
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / std::string(kAppId);
  auto home = home_directory();
  if (!home) return std::unexpected(DbError::path_unavailable("the home directory is unknown"));
  return *home / ".local" / "share" / std::string(kAppId);
#endif
}

}  // namespace keldora::db
