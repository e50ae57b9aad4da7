#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "db/database.hpp"
#include "lib/environment.hpp"
#include "lib/errno_text.hpp"

namespace keldora::db {
namespace {

// An environment value counts only when it is an absolute path; XDG says relative values are
// invalid and must be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// `mkdir -p` with mode 0700 for every directory it makes (before the umask, which can only
// narrow it). The error is the system's text.
DbResult<void> make_directories(const std::filesystem::path& directory) {
  std::filesystem::path prefix;
  for (const auto& part : directory) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST) continue;
    // Missing permission for a part that already exists (a parent we may only traverse) is no
    // failure.
    const int error = errno;
    struct stat existing = {};
    if ((error == EACCES || error == EROFS) && ::stat(prefix.c_str(), &existing) == 0) continue;
    return std::unexpected(DbError::io(errno_text(error)));
  }
  return {};
}

// `directory` (followed when it is a link) is a directory of ours that nobody else may write.
DbResult<void> check_private(const std::filesystem::path& directory) {
  struct stat info = {};
  if (::stat(directory.c_str(), &info) != 0) return std::unexpected(DbError::io(errno_text(errno)));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(DbError::io(errno_text(ENOTDIR)));
  if (info.st_uid != ::geteuid()) {
    return std::unexpected(DbError::io(
        fmt::format("{} belongs to another user (uid {}); Keldora keeps its data only in a "
                    "directory of your own",
                    directory.string(), info.st_uid)));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(DbError::io(
        fmt::format("{} can be written by other users (mode {:04o}); take their write access "
                    "away (chmod go-w) or use another directory",
                    directory.string(), info.st_mode & 07777)));
  }
  return {};
}

}  // namespace

DbResult<void> prepare_data_directory(const std::filesystem::path& data_dir) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(data_dir, error);
  if (error) return std::unexpected(DbError::io(error.message()));
  const std::filesystem::path sqlite = absolute / "sqlite";
  // The data directory first: nothing is made inside one that fails the check.
  for (const auto& directory : {absolute, sqlite}) {
    if (auto made = make_directories(directory); !made) return made;
    if (auto checked = check_private(directory); !checked) return checked;
  }
  // It holds only our files (the database, the lock): others need no access at all, also where
  // an earlier version made it with the umask's mode.
  struct stat info = {};
  if (::stat(sqlite.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
    (void)::chmod(sqlite.c_str(), 0700);
  }
  return {};
}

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
