/*
 * Carries the unfinished tail of one piece over to the next, so a split character is decoded once,
 * whole.
 */
#include "pty/utf8_stream.hpp"

#include "lib/utf8.hpp"

namespace keldora::pty {

std::string Utf8Stream::feed(std::string_view bytes) {
  std::string joined;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    joined += bytes;
    // `bytes` now views `joined`, which must outlive the decoding below.
    bytes = joined;
  }
  const size_t complete = complete_prefix_length(bytes);
  std::string text = decode_lossy(bytes.substr(0, complete));
  carry_.assign(bytes.substr(complete));
  return text;
}

std::string Utf8Stream::finish() {
  std::string text = decode_lossy(carry_);
  carry_.clear();
  return text;
}

}  // namespace keldora::pty
