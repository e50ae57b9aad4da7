#pragma once
// One live or finished shell on its pseudo-terminal, as the session table holds it.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "lib/unique_fd.hpp"
#include "pty/pty_writer.hpp"

namespace keldora::pty {

struct PtySession {
  UniqueFd master;  // the controlling side; used only for resizing
  pid_t pid = -1;   // never signalled by the manager; the session's reader reaps it
  std::shared_ptr<PtyWriter> writer;  // shared with the session's reader, which drains it
  std::stop_source closed;            // releases the reader from a sink that holds it back
  std::string directory;    // as the caller gave it (not trimmed); empty when none was given
  uint64_t created_at = 0;  // whole seconds since the Unix epoch
};

}  // namespace keldora::pty
