/*
 * Takes a data directory's lock, probes it and names its holder. Acquiring prepares the directory,
 * opens the lock file, locks it without waiting for the lock and only then writes the pid, so the
 * pid is mere information while the kernel's lock decides who owns the directory. Probing asks the
 * kernel first and reads the pid only when a lock is reported. A refused acquire and a successful
 * probe read the pid through the same short polling wait.
 */
#include "control/data_dir_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>

#include "db/database.hpp"
#include "lib/errno_text.hpp"

namespace keldora::control {
namespace {

// The holder writes its pid right after taking the lock; a reader that comes in between waits
// this long for it before it names no pid.
constexpr auto kPidWait = std::chrono::milliseconds(500);

std::optional<pid_t> read_pid(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
  // An empty file, as it is between the holder's truncate and its write, gives no pid.
  if (got <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + got, pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

pid_t pid_of_holder(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kPidWait;
  for (;;) {
    if (auto pid = read_pid(fd)) return *pid;
    // The file is read before the clock is checked, so at least one attempt is made. The 0 makes
    // already_running_text leave out the pid.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<UniqueFd, LockFailure> open_lock_file(const std::filesystem::path& data_dir) {
  if (auto ready = db::prepare_data_directory(data_dir); !ready) {
    return std::unexpected(LockFailure{"cannot use the data directory " + data_dir.string() + ": " +
                                       ready.error().message});
  }
  const auto path = lock_file_path(data_dir);
  // There is no O_TRUNC, because a contender opens the file before it knows whether the lock is
  // free and must not erase the holder's pid. The exclusive lock needs write access.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd)
    return std::unexpected(LockFailure{"cannot open " + path.string() + ": " + errno_text(errno)});
  return fd;
}

}  // namespace

std::string already_running_text(const std::filesystem::path& data_dir, pid_t pid) {
  std::string text = "keldora: already running for " + data_dir.string();
  if (pid > 0) text += " (pid " + std::to_string(pid) + ")";
  return text;
}

std::filesystem::path lock_file_path(const std::filesystem::path& data_dir) {
  return data_dir / "sqlite" / "keldora.lock";
}

std::expected<DataDirLock, LockError> DataDirLock::acquire(const std::filesystem::path& data_dir) {
  auto fd = open_lock_file(data_dir);
  if (!fd) return std::unexpected(fd.error());
  // Start and length stay zero, which covers the file to its end however long it grows.
  struct flock whole_file = {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  if (::fcntl(fd->get(), F_OFD_SETLK, &whole_file) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      return std::unexpected(HeldBy{pid_of_holder(fd->get())});
    }
    return std::unexpected(
        LockFailure{"cannot lock " + lock_file_path(data_dir).string() + ": " + errno_text(errno)});
  }
  // A killed owner's pid may still be in the file: replace it.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd->get(), 0) != 0 ||
      ::pwrite(fd->get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // Returning here closes the descriptor, which gives up the lock just taken.
    return std::unexpected(LockFailure{"cannot write " + lock_file_path(data_dir).string() + ": " +
                                       errno_text(errno)});
  }
  return DataDirLock(std::move(*fd));
}

std::optional<pid_t> DataDirLock::holder(const std::filesystem::path& data_dir) {
  UniqueFd fd(::open(lock_file_path(data_dir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  struct flock whole_file = {};
  whole_file.l_type = F_WRLCK;
  whole_file.l_whence = SEEK_SET;
  // The query overwrites the struct with a conflicting lock, or sets l_type to F_UNLCK when there
  // is none.
  if (::fcntl(fd.get(), F_OFD_GETLK, &whole_file) != 0 || whole_file.l_type == F_UNLCK) {
    return std::nullopt;
  }
  return pid_of_holder(fd.get());
}

}  // namespace keldora::control
