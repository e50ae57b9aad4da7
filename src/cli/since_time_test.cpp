/*
 * Checks parse_since against a table of accepted texts with their exact results and a list of
 * texts that must be refused. Both use a fixed `now_ms` and a time zone set before the first
 * parse, so the expected values hold on any machine.
 */
#include "cli/since_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace keldora::cli {
namespace {

TEST(SinceTime, ReadsDurationsAndTimes) {
  // Local time two hours ahead of UTC, without daylight saving, so the table holds anywhere.
  ::setenv("TZ", "KEL-2", 1);
  ::tzset();
  constexpr int64_t kNow = 1'800'000'000'000;
  // 2026-12-16T10:00:00Z
  constexpr int64_t kUtc = 1'797'415'200'000;
  struct Case {
    std::string text;
    int64_t expected;
  };
  // An offset is subtracted to reach UTC: 11:00+01:00 and 04:30-0530 are both 10:00Z. A bare date
  // is local midnight, 22:00Z the day before, so 12 hours before kUtc.
  const std::vector<Case> cases = {
      {"30s", kNow - 30'000},
      {"10m", kNow - 600'000},
      {"2h", kNow - 7'200'000},
      {"1d", kNow - 86'400'000},
      {"1h30m", kNow - 5'400'000},
      {"0s", kNow},
      {"2026-12-16T10:00Z", kUtc},
      {"2026-12-16t10:00:00z", kUtc},
      {"2026-12-16T11:00+01:00", kUtc},
      {"2026-12-16T04:30-0530", kUtc},
      {"2026-12-16T10:00:05.25Z", kUtc + 5'250},
      {"2026-12-16T12:00", kUtc},  // local: UTC+2
      {"2026-12-16 12:00:00", kUtc},
      {"2026-12-16", kUtc - 12 * 3'600'000},
      {"2024-02-29T02:00", 1'709'164'800'000},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_since(c.text, kNow);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
  // 1234567890s counted back from kNow would still fall after 1970, so a negative result is not
  // what rules it out.
  for (const std::string bad :
       {"", "10", "m", "10x", "-5m", "10m ", "2026-13-01", "2026-02-30", "2025-02-29",
        "2026-12-16T24:00", "2026-12-16T10", "2026-12-16T10:00+2", "2026-12-16T10:00Q", "yesterday",
        "1234567890s", "2026-12-16T10:00:00."}) {
    EXPECT_FALSE(parse_since(bad, kNow)) << "'" << bad << "'";
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace keldora::cli
