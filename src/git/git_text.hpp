#pragma once
// Text rules of git's own: Unicode letters/digits (for quoting) and the lowercase sort key of
// branch names. Decoding and trimming are the core's (`lib/utf8.hpp`), line splitting the
// runner's (`runner/text.hpp`). Pure functions; any thread.
#include <string>
#include <string_view>

#include "lib/utf8.hpp"

namespace keldora::git {

// Every code point is a letter or a digit in the Unicode sense (accented letters count). Bytes
// that are not valid UTF-8 count as neither.
[[nodiscard]] bool is_letter_or_digit(char32_t code_point);

// The Unicode lowercase form of `text`, used as the byte-wise sort key of branch names.
[[nodiscard]] std::string lowercase(std::string_view text);

}  // namespace keldora::git
