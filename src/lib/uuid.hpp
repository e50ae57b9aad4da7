#pragma once
#include <string>

namespace keldora {

// A fresh random version-4 UUID from the operating system's random source.
[[nodiscard]] std::string uuid_v4_hyphenated();  // 8-4-4-4-12, lower case
[[nodiscard]] std::string uuid_v4_simple();      // 32 lower-case hex digits

}  // namespace keldora
