#include "runner/line_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/json.hpp"

namespace keldora::runner {
namespace {

std::string general(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string fast(std::string_view text) {
  std::string out;
  append_json_line(out, text);
  return out;
}

// Every byte value at every position of a word and of the byte-wise tail must give exactly what
// the general helper gives: escapes, U+FFFD for invalid bytes, and the plain copy otherwise.
TEST(LineText, MatchesTheGeneralHelperForEveryByteEverywhere) {
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t position = 0; position < 19; ++position) {
      std::string text(19, 'a');
      text[position] = static_cast<char>(byte);
      ASSERT_EQ(fast(text), general(text)) << "byte " << byte << " at " << position;
      ASSERT_EQ(is_ascii(text), byte < 0x80) << "byte " << byte << " at " << position;
    }
  }
}

TEST(LineText, HandlesShortAndMultiByteText) {
  for (const std::string_view text :
       {std::string_view(""), std::string_view("x"), std::string_view("tab\there"),
        std::string_view("caf\xC3\xA9 \xE2\x86\x92 ok"), std::string_view("bad \xE9 byte"),
        std::string_view("quote \" and \\ backslash")}) {
    EXPECT_EQ(fast(text), general(text)) << text;
  }
}

}  // namespace
}  // namespace keldora::runner
