/*
 * Checks the line splitting on mixed endings, an empty middle line, an unterminated last line,
 * inner carriage returns and empty input.
 */
#include "runner/text.hpp"

#include <gtest/gtest.h>

namespace keldora::runner {
namespace {

TEST(OutputLines, SplitsOnLineFeedsDroppingOneCarriageReturn) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(output_lines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
  EXPECT_EQ(output_lines("x\ry\r\r\n"), (Lines{"x\ry\r"}));
  EXPECT_EQ(output_lines(""), Lines{});
}

}  // namespace
}  // namespace keldora::runner
