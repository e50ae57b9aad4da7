#pragma once
// `keldora logs --since`: a time as a person types it, to ms since the epoch.
//   10m, 2h, 30s, 1d, 1h30m   that long before `now_ms`
//   2026-12-16                midnight, local time
//   2026-12-16T10:00          local time (a space may stand for the T; seconds and a fraction
//   2026-12-16 10:00:05.250   of them are optional)
//   2026-12-16T10:00Z         UTC, or with an offset: +01:00, -0530
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace keldora::cli {

// Fails with the reason, for "keldora: invalid --since value ...".
[[nodiscard]] std::expected<int64_t, std::string> parse_since(std::string_view text,
                                                              int64_t now_ms);

}  // namespace keldora::cli
