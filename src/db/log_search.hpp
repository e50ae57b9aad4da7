#pragma once
// What a search of stored or live log lines looks for: a plain text (case-insensitive substring)
// or a regular expression in ECMAScript's syntax, case-insensitive. Both run on PCRE2, compiled to
// machine code where the platform allows: a search over a million lines must stay well under a
// second, and PCRE2 bounds every match (a step limit and a heap limit) instead of recursing on
// the thread's stack as std::regex does. A pattern that keeps running into that bound (nested
// quantifiers that backtrack without end, `(a+)+$`) fails the search with `kPatternTooComplex`
// after a few such lines rather than costing the bound on every line.
//
// Not thread-safe: each search makes its own matcher.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace keldora::db {

// The longest pattern accepted, in bytes.
inline constexpr size_t kMaxPatternBytes = 1000;
// The error code of a pattern that cannot be used, and the start of its text.
inline constexpr std::string_view kInvalidPatternCode = "invalid-pattern";
inline constexpr std::string_view kInvalidPatternText = "invalid search pattern: ";
inline constexpr std::string_view kPatternTooComplex =
    "the pattern backtracks without bound on these lines";

class LogMatcher {
 public:
  // Fails with the reason (without the "invalid search pattern: " lead): a syntax error and where,
  // or a pattern longer than kMaxPatternBytes.
  [[nodiscard]] static std::expected<LogMatcher, std::string> create(std::string_view pattern,
                                                                     bool regex,
                                                                     bool caseless = true);
  LogMatcher(LogMatcher&&) noexcept;
  LogMatcher& operator=(LogMatcher&&) noexcept;
  ~LogMatcher();

  // Whether `line` (UTF-8; invalid sequences never match but never fail) contains a match. A line
  // on which the engine reached its bound counts as no match, and counts towards `gave_up`.
  [[nodiscard]] bool matches(std::string_view line);
  // True once so many lines reached the bound that the pattern is not usable.
  [[nodiscard]] bool gave_up() const;

 private:
  struct Engine;
  explicit LogMatcher(std::unique_ptr<Engine> engine);
  std::unique_ptr<Engine> engine_;
};

}  // namespace keldora::db
