#pragma once
// One owner per data directory. The owner holds an exclusive lock on `sqlite/keldora.lock`,
// beside the database, and writes its pid into the file for the others to name it. The lock is
// the kernel's (an open-file-description lock, which, unlike flock, can be tested without being
// taken, so a probe never makes a starting owner fail): it goes with the last descriptor, so a
// killed owner leaves a stale file that never blocks the next start, and the descriptor is
// close-on-exec, so no service inherits it.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "lib/unique_fd.hpp"

namespace keldora::control {

// Another process holds the directory.
struct HeldBy {
  pid_t pid = 0;  // 0 when it has not written its pid yet
};

// The lock could not be taken for another reason (a directory that cannot be created, ...).
struct LockFailure {
  std::string text;
};

using LockError = std::variant<HeldBy, LockFailure>;

// "keldora: already running for DIR (pid N)".
[[nodiscard]] std::string already_running_text(const std::filesystem::path& data_dir, pid_t pid);
[[nodiscard]] std::filesystem::path lock_file_path(const std::filesystem::path& data_dir);

class DataDirLock {
 public:
  // Creates the directory (and `sqlite/` in it) as needed, and refuses one that is not this
  // user's alone (db::prepare_data_directory). Never blocks.
  [[nodiscard]] static std::expected<DataDirLock, LockError> acquire(
      const std::filesystem::path& data_dir);

  // The pid of the owner holding `data_dir` right now, if any. Never takes the lock.
  [[nodiscard]] static std::optional<pid_t> holder(const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&&) = default;
  DataDirLock& operator=(DataDirLock&&) = default;
  // Releases the lock; the file stays (removing it would race with the next owner's open).
  ~DataDirLock() = default;

 private:
  explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace keldora::control
