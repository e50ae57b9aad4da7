#pragma once
// Text helpers shared by the runner, one-off commands and git: keys and header lines trim every
// Unicode white-space character, not only ASCII blanks, so that a pasted no-break space does not
// make a second key for one service; captured output splits into lines as `stream_reader` splits
// a stream. Pure functions; any thread.
#include <string_view>
#include <vector>

namespace keldora::runner {

// `text` without leading and trailing characters of the Unicode White_Space property (ASCII
// blanks and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);

// The pieces between line feeds, each without one trailing carriage return. A final line feed
// does not start another (empty) line.
[[nodiscard]] std::vector<std::string_view> output_lines(std::string_view text);

}  // namespace keldora::runner
