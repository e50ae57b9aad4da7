/*
 * Works out the main window's size from a display and the position that centres a window in an
 * area.
 */
#include "shell/geometry.hpp"

namespace keldora::shell {

std::optional<LogicalRect> main_window_size(const DisplayInfo& display) {
  // Negated comparisons also reject NaN, which `<= 0` would let through.
  if (!(display.physical_width > 0) || !(display.physical_height > 0) ||
      !(display.scale_factor > 0)) {
    return std::nullopt;
  }
  return LogicalRect{.width = display.physical_width / display.scale_factor * 0.8,
                     .height = display.physical_height / display.scale_factor * 0.8};
}

// A window larger than the area gets an origin before the area's own.
LogicalRect centred(const LogicalRect& area, double width, double height) {
  return {.x = area.x + (area.width - width) / 2,
          .y = area.y + (area.height - height) / 2,
          .width = width,
          .height = height};
}

}  // namespace keldora::shell
