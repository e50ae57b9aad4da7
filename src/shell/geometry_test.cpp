/*
 * Checks the window arithmetic with worked displays: sizing at several scale factors, refusal of
 * unusable numbers, and centring with and without an area offset.
 */
#include "shell/geometry.hpp"

#include <gtest/gtest.h>

namespace keldora::shell {
namespace {

TEST(MainWindowSize, IsEightyPercentOfTheDisplayInLogicalPixels) {
  struct Case {
    DisplayInfo display;
    double width, height;
  } cases[] = {
      {{2880, 1800, 2}, 1152, 720},                   // a Retina laptop
      {{1920, 1080, 1}, 1536, 864},                   // a plain full-HD screen
      {{3000, 2000, 1.5}, 1600, 1066.6666666666667},  // fractional scale: no rounding here
  };
  for (const auto& c : cases) {
    const auto size = main_window_size(c.display);
    // Stops the test here on an empty result, since the lines below dereference it.
    ASSERT_TRUE(size) << c.display.physical_width << "x" << c.display.physical_height;
    EXPECT_DOUBLE_EQ(size->width, c.width);
    EXPECT_DOUBLE_EQ(size->height, c.height);
  }
}

TEST(MainWindowSize, UnreadableDisplayKeepsTheInitialSize) {
  EXPECT_FALSE(main_window_size({0, 0, 1}));
  // A zero scale must be refused before it is used as a divisor.
  EXPECT_FALSE(main_window_size({2880, 1800, 0}));
  EXPECT_FALSE(main_window_size({-1, 1800, 2}));
}

TEST(Centred, PlacesTheWindowInTheMiddleOfTheArea) {
  const auto rect = centred({.x = 0, .y = 0, .width = 1440, .height = 900}, 1152, 720);
  // Half the spare space: (1440 - 1152) / 2 = 144 across and (900 - 720) / 2 = 90 down.
  EXPECT_DOUBLE_EQ(rect.x, 144);
  EXPECT_DOUBLE_EQ(rect.y, 90);
  // A second monitor to the right keeps its offset.
  const auto right = centred({.x = 1920, .y = 0, .width = 1920, .height = 1080}, 1536, 864);
  EXPECT_DOUBLE_EQ(right.x, 1920 + 192);
  EXPECT_DOUBLE_EQ(right.y, 108);
}

}  // namespace
}  // namespace keldora::shell
