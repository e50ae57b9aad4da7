/*
 * Turns the text of a point in time into milliseconds since the Unix epoch. A duration is tried
 * first and counted back from the caller's now; anything else goes to the date parser, whose error
 * is the one reported. `digits` and `take` consume what they accept from the front of the text, so
 * parsing a date is one walk from left to right that must end with nothing left over. A date with
 * a zone is converted by arithmetic here, one without by mktime in the local zone.
 */
#include "cli/since_time.hpp"

#include <ctime>
#include <optional>

namespace keldora::cli {
namespace {

constexpr std::string_view kExpected =
    "expected a duration such as 10m, 2h or 30s, or a time such as 2026-12-16T10:00";

// Reads exactly `count` digits.
std::optional<int> digits(std::string_view& text, size_t count) {
  if (text.size() < count) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Reached only when all digits were good, so a failed call leaves the text as it was.
  text.remove_prefix(count);
  return value;
}

bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be known to be 1 to 12, as it indexes the table.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so a leap day is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 counts as year 1969: era 4, year 369 of it, day 306, so 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + doe - 719468;
}

// "10m", "1h30m": the sum, in ms; nullopt when the text is not one.
std::optional<int64_t> duration_ms(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t total = 0;
  while (!text.empty()) {
    int64_t number = 0;
    size_t length = 0;
    while (length < text.size() && text[length] >= '0' && text[length] <= '9') {
      if (length == 9) return std::nullopt;  // more than a billion of anything is a typo
      number = number * 10 + (text[length] - '0');
      ++length;
    }
    // Refuses a unit without a number ("m") and a number without a unit ("10").
    if (length == 0 || length == text.size()) return std::nullopt;
    int64_t unit = 0;
    switch (text[length]) {
      case 's':
        unit = 1000;
        break;
      case 'm':
        unit = 60'000;
        break;
      case 'h':
        unit = 3'600'000;
        break;
      case 'd':
        unit = 86'400'000;
        break;
      default:
        return std::nullopt;
    }
    // "1h30m" adds 3,600,000 and 1,800,000 to give 5,400,000. Units may come in any order and
    // repeat.
    total += number * unit;
    text.remove_prefix(length + 1);
  }
  return total;
}

std::expected<int64_t, std::string> absolute_ms(std::string_view text) {
  const auto bad = [] { return std::unexpected(std::string(kExpected)); };
  const auto year = digits(text, 4);
  if (!year || !take(text, '-')) return bad();
  const auto month = digits(text, 2);
  if (!month || !take(text, '-')) return bad();
  const auto day = digits(text, 2);
  if (!day) return bad();
  // The month is tested before days_in_month is called, which depends on it.
  if (*year < 1000 || *month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(*year, *month)) {
    return std::unexpected(std::string("no such date"));
  }
  int hour = 0, minute = 0, second = 0, millis = 0;
  // The time is optional; a date alone means midnight.
  if (take(text, 'T') || take(text, 't') || take(text, ' ')) {
    const auto h = digits(text, 2);
    if (!h || !take(text, ':')) return bad();
    const auto mi = digits(text, 2);
    if (!mi) return bad();
    hour = *h;
    minute = *mi;
    if (take(text, ':')) {
      const auto s = digits(text, 2);
      if (!s) return bad();
      second = *s;
      if (take(text, '.') || take(text, ',')) {
        // A fraction of a second: the first three digits count.
        int scale = 100;
        size_t count = 0;
        while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
          // ".5" gives 500 and ".1239" gives 123: further digits are cut off, not rounded.
          if (count < 3) millis += (text.front() - '0') * scale;
          scale /= 10;
          ++count;
          text.remove_prefix(1);
        }
        if (count == 0 || count > 9) return bad();
      }
    }
    if (hour > 23 || minute > 59 || second > 59)
      return std::unexpected(std::string("no such time"));
  }
  std::optional<int> offset_minutes;
  if (take(text, 'Z') || take(text, 'z')) {
    offset_minutes = 0;
  } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    const int sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
    const auto oh = digits(text, 2);
    if (!oh) return bad();
    (void)take(text, ':');
    const auto om = digits(text, 2);
    if (!om || *oh > 23 || *om > 59) return bad();
    // The sign covers hours and minutes together: "-03:30" is -210, and "+0530" without the colon
    // is 330.
    offset_minutes = sign * (*oh * 60 + *om);
  }
  if (!text.empty()) return bad();
  if (offset_minutes) {
    // The offset is subtracted to reach UTC: 10:00+02:00 is 08:00Z.
    const int64_t seconds = days_from_civil(*year, *month, *day) * 86400 + hour * 3600 +
                            minute * 60 + second - int64_t{*offset_minutes} * 60;
    return seconds * 1000 + millis;
  }
  // std::tm counts years from 1900 and months from 0, so December 2026 is 126 and 11.
  std::tm local{};
  local.tm_year = *year - 1900;
  local.tm_mon = *month - 1;
  local.tm_mday = *day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;  // whatever the zone's rule was on that day
  const std::time_t seconds = std::mktime(&local);
  return static_cast<int64_t>(seconds) * 1000 + millis;
}

}  // namespace

std::expected<int64_t, std::string> parse_since(std::string_view text, int64_t now_ms) {
  // Tests whether there is a duration, not its value, so "0s" means now. No date is taken for a
  // duration, because the '-' after its year is not a unit.
  if (const auto ago = duration_ms(text)) return now_ms - *ago;
  return absolute_ms(text);
}

}  // namespace keldora::cli
