/*
 * Gives the two ends of the control connection their descriptors: one function leaves a listening
 * Unix socket under a fixed name in the data directory, the other connects to that name. Both
 * build the kernel's address through the same helper, whose directory descriptor must stay open
 * until bind or connect has returned. Failures are taken from errno, as a text for the listening
 * side and as the bare number for the connecting side.
 */
#include "control/control_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "lib/errno_text.hpp"
#include "lib/write_all.hpp"

namespace keldora::control {
namespace {

constexpr const char* kSocketName = "keldora.sock";

// A socket address for `path`. A path longer than sun_path is reached through its directory's
// descriptor (/proc/self/fd/N/name), which `keep` holds open until the call is done.
std::optional<sockaddr_un> address_of(const std::filesystem::path& path, UniqueFd& keep) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  // A path of exactly the buffer's size is already too long, because the terminating NUL must fit
  // too. With Linux's 108 bytes, 107 characters are copied directly and 108 take the detour, where
  // descriptor 5 gives the 28 characters of /proc/self/fd/5/keldora.sock.
  if (text.size() >= sizeof(address.sun_path)) {
    keep.reset(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!keep) return std::nullopt;
    text = "/proc/self/fd/" + std::to_string(keep.get()) + "/" + path.filename().string();
    if (text.size() >= sizeof(address.sun_path)) {
      errno = ENAMETOOLONG;
      return std::nullopt;
    }
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

}  // namespace

std::filesystem::path socket_file_path(const std::filesystem::path& data_dir) {
  return data_dir / kSocketName;
}

std::expected<UniqueFd, std::string> listen_on_socket_file(const std::filesystem::path& data_dir,
                                                           mode_t mode) {
  const auto failed = [](std::string_view what, const std::filesystem::path& path) {
    return std::unexpected(std::string(what) + " " + path.string() + ": " + errno_text(errno));
  };
  std::string staging = (data_dir / ".keldora-socket-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `staging` holds the real directory name from here on.
  if (::mkdtemp(staging.data()) == nullptr) return failed("cannot create", staging);
  const std::filesystem::path staged = std::filesystem::path(staging) / kSocketName;
  const auto target = socket_file_path(data_dir);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Holds the outcome until the staging directory is cleaned up; an error's text is built before
  // the cleanup calls can change errno.
  std::expected<UniqueFd, std::string> result = std::unexpected(std::string());
  UniqueFd keep;
  const auto address = address_of(staged, keep);
  if (!fd) {
    result = failed("cannot create a socket for", target);
  } else if (!address || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address),
                                sizeof(*address)) != 0) {
    result = failed("cannot bind", target);
  } else if (::chmod(staged.c_str(), mode) != 0) {
    result = failed("cannot set the mode of", target);
  } else if (::listen(fd.get(), 64) != 0) {
    result = failed("cannot listen on", target);
  } else if (::rename(staged.c_str(), target.c_str()) != 0) {
    result = failed("cannot move the socket to", target);
  } else {
    result = std::move(fd);
  }
  ::unlink(staged.c_str());  // only left when something failed
  ::rmdir(staging.c_str());
  return result;
}

std::expected<UniqueFd, int> connect_to_socket_file(const std::filesystem::path& data_dir) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  UniqueFd keep;
  const auto address = address_of(socket_file_path(data_dir), keep);
  if (!address) return std::unexpected(errno);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(errno);
  return fd;
}

bool write_all(int fd, std::string_view data) {
  // Zero is the only result that counts as success; the caller learns that the write failed, but
  // not why.
  return keldora::write_all(fd, data) == 0;
}

}  // namespace keldora::control
