#pragma once
// Deadlines for poll-style waits.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace keldora {

// Whole milliseconds from now until `deadline`, rounded up (a wait that ends early only loops
// once more), never below 0 and never past what a poll timeout can hold.
[[nodiscard]] inline int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace keldora
