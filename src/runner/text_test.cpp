#include "runner/text.hpp"

#include <gtest/gtest.h>

namespace keldora::runner {
namespace {

struct TrimCase {
  const char* why;
  std::string_view input;
  std::string_view trimmed;
};

TEST(TrimWhitespace, TrimsUnicodeWhiteSpaceOnly) {
  const TrimCase cases[] = {
      {"ASCII blanks and controls", " \t\r\n\v\fnpm run dev \n", "npm run dev"},
      {"inner blanks stay", "  a  b  ", "a  b"},
      {"no-break space U+00A0",
       "\xC2\xA0"
       "api\xC2\xA0",
       "api"},
      {"ideographic space U+3000 and U+2003",
       "\xE3\x80\x80"
       "web\xE2\x80\x83",
       "web"},
      {"next line U+0085", "\xC2\x85x", "x"},
      {"zero-width space U+200B is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"non-ASCII text ending in a multi-byte letter", " caf\xC3\xA9 ", "caf\xC3\xA9"},
      {"only white space", " \xC2\xA0 ", ""},
      {"invalid bytes are never trimmed", "\xA0x\xC2", "\xA0x\xC2"},
      {"an overlong form of U+0085 is not white space", "\xE0\x82\x85x", "\xE0\x82\x85x"},
      {"a branch name from git output", "  \t main \r\n", "main"},
      {"U+00A0, U+3000 and U+2003 around inner blanks", "\u00A0\u3000feature x\u2003", "feature x"},
      {"only ASCII white space", " \n\t ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.input), c.trimmed) << c.why;
}

TEST(OutputLines, SplitsOnLineFeedsDroppingOneCarriageReturn) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(output_lines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
  EXPECT_EQ(output_lines("x\ry\r\r\n"), (Lines{"x\ry\r"}));
  EXPECT_EQ(output_lines(""), Lines{});
}

}  // namespace
}  // namespace keldora::runner
