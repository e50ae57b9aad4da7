#pragma once
// Reads a stream socket as lines (JSON messages, one per line). One reader per descriptor.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace keldora::control {

class LineReader {
 public:
  // A line longer than `max_line` ends the stream (the peer is not speaking our protocol).
  LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line) {}

  // The next line without its line feed, valid until the next call; nullopt at end of stream, on
  // an error or an overlong line. Blocks; a shutdown(2) of the descriptor ends the wait.
  [[nodiscard]] std::optional<std::string_view> next();

  // Runs whenever next() is about to wait for the descriptor, i.e. every line received so far
  // has been returned.
  void set_before_wait(std::function<void()> before_wait) { before_wait_ = std::move(before_wait); }

 private:
  int fd_;
  size_t max_line_;
  std::string buffer_;
  size_t start_ = 0;  // the unread part of buffer_ begins here
  std::function<void()> before_wait_;
};

}  // namespace keldora::control
