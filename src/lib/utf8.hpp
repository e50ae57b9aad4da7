#pragma once
// The one UTF-8 decoder of the core and what is built on it: validity, lossy decoding, stream
// boundaries, code points and Unicode white-space trimming. Pure functions; any thread.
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

// Decodes the character at text[*pos] and moves *pos past it. An invalid sequence yields U+FFFD
// and moves past its maximal invalid subpart, as `decode_lossy` replaces it.
[[nodiscard]] char32_t next_code_point(std::string_view text, size_t* pos);

// The Unicode White_Space property: ASCII blanks and controls \t \n \v \f \r, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
[[nodiscard]] bool is_white_space(char32_t code_point);

// `text` without leading and trailing white space (see `is_white_space`), as every user-typed
// key, path and command and every line of git output is compared. Bytes that are not valid
// UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);

}  // namespace keldora
