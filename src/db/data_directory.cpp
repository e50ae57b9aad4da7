#include <cstdlib>
#include <system_error>

#include "db/database.hpp"
#include "lib/environment.hpp"

namespace keldora::db {
namespace {

// An environment value counts only when it is an absolute path; XDG says relative values are
// invalid and must be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

DbResult<std::filesystem::path> default_data_directory() {
#ifdef __APPLE__
  auto home = home_directory();
  if (!home) return std::unexpected(DbError::path_unavailable("the home directory is unknown"));
  return std::filesystem::path(*home) / "Library" / "Application Support" / std::string(kAppId);
#else
  if (auto xdg = absolute_env("XDG_DATA_HOME")) return *xdg / std::string(kAppId);
  auto home = home_directory();
  if (!home) return std::unexpected(DbError::path_unavailable("the home directory is unknown"));
  return std::filesystem::path(*home) / ".local" / "share" / std::string(kAppId);
#endif
}

DbResult<std::filesystem::path> resolve_data_directory(const std::filesystem::path& option) {
  auto chosen = option.empty() ? default_data_directory() : DbResult<std::filesystem::path>(option);
  if (!chosen) return chosen;
  std::error_code error;
  auto absolute = std::filesystem::absolute(*chosen, error);
  if (error) {
    return std::unexpected(DbError::path_unavailable(chosen->string() + ": " + error.message()));
  }
  return absolute;
}

}  // namespace keldora::db
