#pragma once
// Text helpers of the runner: keys and header lines trim every Unicode white-space character, not
// only ASCII blanks, so that a pasted no-break space does not make a second key for one service.
#include <string_view>

namespace keldora::runner {

// `text` without leading and trailing characters of the Unicode White_Space property (ASCII
// blanks and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text);

}  // namespace keldora::runner
