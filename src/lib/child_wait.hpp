#pragma once
// Waiting for a child process, shared by every module that starts one.
#include <sys/types.h>

#include <expected>

#include "lib/unique_fd.hpp"

namespace keldora {

// Blocks until `pid` has ended and reaps it; retries when a signal interrupts the wait. The
// value is the raw wait status (for WIFEXITED and friends), the error waitpid's errno.
[[nodiscard]] std::expected<int, int> wait_for_child(pid_t pid);

// A pidfd for `pid` (Linux 5.3+): readable once the process has ended, and a handle that never
// names a recycled pid. Invalid, with errno set, when the kernel offers none. Close-on-exec.
[[nodiscard]] UniqueFd open_pidfd(pid_t pid);

}  // namespace keldora
