/*
 * Checks the UTF-8 helpers with tables of byte strings and their expected results. Most rows sit
 * on an edge of the decoder: overlong forms, surrogates, sequences cut short and bytes that cannot
 * start a character. Lossy decoding and code point decoding are given several of the same kinds of
 * broken input, because both must replace them alike.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "lib/utf8.hpp"

namespace keldora {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Test, ValidityAndLossyDecoding) {
  struct Case {
    const char* what;
    // An owning string, so that the row with a NUL can pass its length; built from the bare
    // literal it would end at the NUL.
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = kReplacement;
  // The number of replacements follows from where a sequence breaks. After ED the second byte may
  // be at most 9F, so in ED A0 80 the lead fails alone and the two continuation bytes fail one by
  // one: three. In F0 9F 98 z the first three bytes fit and z does not, so they share one
  // replacement and z is kept.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii with NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"two, three and four byte characters", "é€😀", true, "é€😀"},
      {"stray continuation byte", "a\x80z", false, "a" + r + "z"},
      {"overlong encoding: two replacements", "\xC0\x80", false, r + r},
      {"surrogate: one per byte", "\xED\xA0\x80", false, r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r},
      {"truncated sequence: one replacement", "a\xF0\x9F\x98z", false, "a" + r + "z"},
      {"truncated at the end", "a\xE2\x82", false, "a" + r},
      {"bytes never used in UTF-8", "\xFF\xFE", false, r + r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
    EXPECT_EQ(decode_lossy(c.bytes), c.lossy) << c.what;
    EXPECT_TRUE(is_valid_utf8(decode_lossy(c.bytes))) << c.what;
  }
}

TEST(Utf8Test, StreamBoundaries) {
  struct Case {
    std::string bytes;
    size_t complete;
  };
  // The last row is split into two literals because the escape \x80 would otherwise take the "a"
  // as another hex digit. Only its last three bytes are looked at: 80 and "a" are passed over, and
  // C3 at index 5 lacks its second byte, so the result is 5.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xE2\x82", 2},      // waits for the rest of "€"
      {"ab\xE2\x82\xAC", 5},  // complete
      {"\xF0\x9F\x98", 0},    // three of four bytes
      {"ab\xFF", 3},          // invalid, not incomplete: nothing to wait for
      {"ab\xE2\x28", 4},      // broken sequence: hand it on
      {"\xF0\x9F\x98\x80"
       "a\xC3",
       5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(complete_prefix_length(c.bytes), c.complete) << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(char_boundary_at_or_after("é!", 1), 2u);
  EXPECT_EQ(char_boundary_at_or_after("é!", 0), 0u);
  EXPECT_EQ(char_boundary_at_or_after("😀", 1), 4u);
  // A position past the end comes back unchanged, not clamped to the size.
  EXPECT_EQ(char_boundary_at_or_after("ab", 5), 5u);
}

struct TrimCase {
  const char* why;
  std::string_view input;
  std::string_view trimmed;
};

TEST(Utf8Test, TrimsUnicodeWhiteSpaceOnly) {
  // For "x\xE2 " the blank is cut first; E2 followed by a blank is no character, so trimming stops
  // there and keeps it.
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
      {"U+2003, U+2029, U+0085 and CR around a name", " \t\n\u2003x y\u2029\u0085\r", "x y"},
      {"U+1680, U+205F and U+202F", "\u1680\u205Fid\u202F", "id"},
      {"a no-break space after a path", "/tmp/project\u00A0", "/tmp/project"},
      {"a lone lead byte before white space is kept", "x\xE2 ", "x\xE2"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_whitespace(c.input), c.trimmed) << c.why;
}

TEST(Utf8Test, CodePointsAdvancePastWhatTheyDecode) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<char32_t> code_points;
  };
  const Case cases[] = {
      {"ASCII", "a-", {U'a', U'-'}},
      {"two, three and four bytes", "é€😀", {0xE9, 0x20AC, 0x1F600}},
      {"a truncated sequence is one replacement", "\xF0\x9F\x98z", {0xFFFD, U'z'}},
      {"a surrogate is one replacement per byte", "\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
      {"an overlong form", "\xC0\xAF", {0xFFFD, 0xFFFD}},
  };
  for (const Case& c : cases) {
    std::vector<char32_t> decoded;
    // The loop has no step of its own: it ends because each call moves `pos` by at least one byte,
    // even on invalid input.
    for (size_t pos = 0; pos < c.bytes.size();) decoded.push_back(next_code_point(c.bytes, &pos));
    EXPECT_EQ(decoded, c.code_points) << c.what;
  }
}

}  // namespace
}  // namespace keldora
