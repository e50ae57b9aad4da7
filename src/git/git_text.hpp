#pragma once
// Text rules shared by the git runner, the inspection and the branch operations: Unicode
// white-space trimming, the lines of a git output, Unicode letters/digits (for quoting) and the
// lowercase sort key of branch names. Pure functions; any thread.
#include <string>
#include <string_view>
#include <vector>

namespace keldora::git {

// Without leading and trailing Unicode white space (ASCII blanks, NEL, NBSP, the U+2000 spaces…).
[[nodiscard]] std::string_view trim(std::string_view text);

// The pieces between line feeds, each without one trailing carriage return. A final line feed
// does not start another (empty) line.
[[nodiscard]] std::vector<std::string_view> output_lines(std::string_view text);

// Every code point is a letter or a digit in the Unicode sense (accented letters count). Bytes
// that are not valid UTF-8 count as neither.
[[nodiscard]] bool is_letter_or_digit(char32_t code_point);

// The Unicode lowercase form of `text`, used as the byte-wise sort key of branch names.
[[nodiscard]] std::string lowercase(std::string_view text);

// Decodes the code point at text[*pos] and advances *pos; an invalid byte yields U+FFFD and
// advances by one.
[[nodiscard]] char32_t next_code_point(std::string_view text, size_t* pos);

}  // namespace keldora::git
