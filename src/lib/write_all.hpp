#pragma once
// Writing a whole text to a descriptor of any kind: a socket, a pipe, a terminal, a file.
#include <string_view>

namespace keldora {

// Writes all of `data` to `fd`. Retries after a signal; on a non-blocking descriptor (one a
// parent left O_NONBLOCK, as Node-based tools do to a shared terminal) it waits for room with
// poll instead of failing. Never raises SIGPIPE: a socket is written with MSG_NOSIGNAL, anything
// else with SIGPIPE blocked for the call and the one the failed write raised taken back. Returns
// 0, or the errno that ended the write (EPIPE: the reader went away); part of `data` may have
// been written then.
[[nodiscard]] int write_all(int fd, std::string_view data);

}  // namespace keldora
