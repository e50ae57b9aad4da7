#pragma once
// Starting a login shell on a new pseudo-terminal. The caller owns everything returned: the
// controlling side (for resizing), an independent reader, the writer, and the shell's pid, which
// the caller must reap exactly once (the pidfd, when the kernel offers one, tells when).
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "lib/unique_fd.hpp"
#include "pty/pty_writer.hpp"

namespace keldora::pty {

struct ShellOptions {
  std::string program;            // absolute, or a name looked up in PATH
  std::string working_directory;  // empty: the application's own
  uint16_t cols = 80;
  uint16_t rows = 24;
};

struct ShellProcess {
  UniqueFd master;  // non-blocking, like every duplicate of it
  UniqueFd reader;
  std::shared_ptr<PtyWriter> writer;
  pid_t pid = -1;
  UniqueFd pidfd;  // readable once the shell has ended; invalid when the kernel has none
};

// Runs `program -l` with the application's environment and TERM "xterm-256color", as the
// session leader with the terminal as its controlling terminal and stdin/stdout/stderr. Fails
// with "Failed to open PTY: ", "Failed to clone PTY reader: ", "Failed to get PTY writer: " or
// "Failed to spawn shell: " and the cause; a failure leaves no process and no descriptor behind.
[[nodiscard]] std::expected<ShellProcess, std::string> start_shell(const ShellOptions& options);

}  // namespace keldora::pty
