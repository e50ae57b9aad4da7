#pragma once
// Text rules of git's own: Unicode letters/digits (for quoting) and the lowercase sort key of
// branch names. Trimming and line splitting are the runner's (`runner/text.hpp`). Pure functions;
// any thread.
#include <string>
#include <string_view>

namespace keldora::git {

// Every code point is a letter or a digit in the Unicode sense (accented letters count). Bytes
// that are not valid UTF-8 count as neither.
[[nodiscard]] bool is_letter_or_digit(char32_t code_point);

// The Unicode lowercase form of `text`, used as the byte-wise sort key of branch names.
[[nodiscard]] std::string lowercase(std::string_view text);

// Decodes the code point at text[*pos] and advances *pos; an invalid byte yields U+FFFD and
// advances by one.
[[nodiscard]] char32_t next_code_point(std::string_view text, size_t* pos);

}  // namespace keldora::git
