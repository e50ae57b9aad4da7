#include "runner/stream_reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "lib/utf8.hpp"
#include "runner/line_text.hpp"

namespace keldora::runner {
namespace {

// Large reads keep a chatty service at a few thousand system calls per second.
constexpr size_t kReadSize = 64 * 1024;

void deliver(std::string_view line, const LineSink& sink) {
  if (is_ascii(line) || is_valid_utf8(line)) {
    sink(line);
  } else {
    sink(decode_lossy(line));
  }
}

// False at end of file, on a read error or on cancellation.
bool wait_readable(int fd, int cancel_fd) {
  if (cancel_fd < 0) return true;
  pollfd fds[2] = {{fd, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) >= 0) break;
    if (errno != EINTR) return true;  // let the read decide
  }
  return fds[1].revents == 0;
}

}  // namespace

void stream_reader(UniqueFd pipe, const LineSink& sink, int cancel_fd) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  std::string partial;  // a line that began in an earlier read
  for (;;) {
    if (!wait_readable(pipe.get(), cancel_fd)) return;
    const ssize_t n = ::read(pipe.get(), buffer.get(), kReadSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char* cursor = buffer.get();
    const char* const end = cursor + n;
    while (cursor < end) {
      const auto* newline = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
      if (newline == nullptr) {
        partial.append(cursor, end);
        break;
      }
      std::string_view line;
      if (partial.empty()) {
        line = std::string_view(cursor, newline);
      } else {
        partial.append(cursor, newline);
        line = partial;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      deliver(line, sink);
      partial.clear();
      cursor = newline + 1;
    }
  }
  if (!partial.empty()) deliver(partial, sink);
}

}  // namespace keldora::runner
