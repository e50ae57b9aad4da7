#include "lib/child_wait.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace keldora {

std::expected<int, int> wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

UniqueFd open_pidfd(pid_t pid) {
  // Through syscall: the C library's declaration lacks C linkage in this version. The kernel
  // makes pidfds close-on-exec.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace keldora
