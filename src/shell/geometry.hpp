#pragma once
// The main window's size rule, kept free of any windowing type so it can be tested as arithmetic.
#include <optional>

namespace keldora::shell {

// A display as the windowing system reports it: size in physical pixels and the scale factor.
struct DisplayInfo {
  double physical_width = 0;
  double physical_height = 0;
  double scale_factor = 1;
};

// Logical pixels (what a window size is asked in). Not rounded: the window system rounds.
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// 80 % of the display in logical pixels; nullopt when the display's numbers cannot be used
// (zero or negative size or scale), in which case the window keeps its initial size.
[[nodiscard]] std::optional<LogicalRect> main_window_size(const DisplayInfo& display);

// The position that centres `size` on a display whose logical work area is `area`.
[[nodiscard]] LogicalRect centred(const LogicalRect& area, double width, double height);

}  // namespace keldora::shell
