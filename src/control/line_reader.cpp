#include "control/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keldora::control {
namespace {
constexpr size_t kReadSize = 64 * 1024;
}

std::optional<std::string_view> LineReader::next() {
  size_t scanned = start_;
  for (;;) {
    if (const void* end = std::memchr(buffer_.data() + scanned, '\n', buffer_.size() - scanned)) {
      const size_t at = static_cast<const char*>(end) - buffer_.data();
      const std::string_view line = std::string_view(buffer_).substr(start_, at - start_);
      start_ = at + 1;
      return line;
    }
    if (buffer_.size() - start_ > max_line_) return std::nullopt;
    // Compact before reading more, so the buffer holds at most one partial line and a read.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    scanned = buffer_.size();
    // Grown without clearing: a read fills what it returns, and the rest is cut off again.
    if (before_wait_) before_wait_();
    ssize_t got = 0;
    buffer_.resize_and_overwrite(scanned + kReadSize, [&](char* data, size_t size) {
      do {
        got = ::read(fd_, data + scanned, size - scanned);
      } while (got < 0 && errno == EINTR);
      return scanned + static_cast<size_t>(got > 0 ? got : 0);
    });
    if (got <= 0) return std::nullopt;
  }
}

}  // namespace keldora::control
