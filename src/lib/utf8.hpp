#pragma once
// UTF-8 checks and lossy decoding shared by every reader of child output.
#include <cstddef>
#include <string>
#include <string_view>

namespace keldora {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Every invalid sequence becomes U+FFFD (maximal-subpart rule, as browsers and Rust do).
[[nodiscard]] std::string decode_lossy(std::string_view bytes);

// Length of the longest prefix of `bytes` that does not end inside an incomplete (but so far
// valid) multi-byte sequence. A stream decoder keeps bytes[result..] for the next read.
[[nodiscard]] size_t complete_prefix_length(std::string_view bytes);

// Smallest index >= `pos` that starts a character (or the end): where to cut a text so that
// what follows is still valid UTF-8.
[[nodiscard]] size_t char_boundary_at_or_after(std::string_view text, size_t pos);

}  // namespace keldora
