#pragma once
// Decodes a byte stream that arrives in arbitrary pieces (terminal reads) into valid UTF-8.
// A character whose bytes straddle two pieces is held back until it is whole, so only bytes
// that are truly invalid become U+FFFD. One instance per stream; not thread-safe.
#include <string>
#include <string_view>

namespace keldora::pty {

class Utf8Stream {
 public:
  // The text of `bytes` together with whatever was held back, minus a trailing incomplete
  // sequence (held back for the next piece). May be empty.
  [[nodiscard]] std::string feed(std::string_view bytes);
  // At the end of the stream: what is still held back, as U+FFFD; empty when nothing is.
  [[nodiscard]] std::string finish();

 private:
  std::string carry_;  // at most three bytes of an unfinished character
};

}  // namespace keldora::pty
