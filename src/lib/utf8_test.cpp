#include <gtest/gtest.h>

#include "lib/utf8.hpp"

namespace keldora {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(Utf8Test, ValidityAndLossyDecoding) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string r = kReplacement;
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
  EXPECT_EQ(char_boundary_at_or_after("ab", 5), 5u);
}

}  // namespace
}  // namespace keldora
