// `keldora logs --since`: any text a person may type. Properties: a result never depends on
// anything but the text and the time given; a duration is never after that time; a UTC time read
// back from its own formatting is the same instant.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "cli/since_time.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr int64_t kNow = 1'765'879'200'000;  // 2025-12-16T10:00Z

bool is_duration_text(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789smhd") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = keldora::cli::parse_since(text, kNow);
  const auto again = keldora::cli::parse_since(text, kNow);
  FUZZ_CHECK(first.has_value() == again.has_value());
  if (!first) {
    FUZZ_CHECK(!first.error().empty());
    return 0;
  }
  FUZZ_CHECK(*first == *again);
  if (is_duration_text(text)) FUZZ_CHECK(*first <= kNow);
  // An instant in UTC, formatted and read again.
  if (*first >= 0 && text.find_first_of("Zz+-", 10) != std::string_view::npos) {
    const std::time_t seconds = static_cast<std::time_t>(*first / 1000);
    std::tm utc{};
    FUZZ_CHECK(::gmtime_r(&seconds, &utc) != nullptr);
    char formatted[40];
    std::strftime(formatted, sizeof formatted, "%Y-%m-%dT%H:%M:%SZ", &utc);
    const auto back = keldora::cli::parse_since(formatted, kNow);
    FUZZ_CHECK(back.has_value() && *back == *first - *first % 1000);
  }
  return 0;
}
