#pragma once
// Choosing a fresh identifier from a user-typed name. Callers hold the Database lock across the
// choice and the INSERT, so two creations of one name can never pick the same id.
#include <functional>
#include <string>
#include <string_view>

namespace keldora::db {

struct IdRule {
  std::string_view prefix;  // "prj" or "svc": used when the name has no slug, and as last resort
  int attempts;             // short-id candidates tried before the full-UUID fallback
};

// `taken` answers whether a candidate already exists.
[[nodiscard]] std::string choose_id(std::string_view name, const IdRule& rule,
                                    const std::function<bool(const std::string&)>& taken);

inline constexpr IdRule kProjectIds{.prefix = "prj", .attempts = 12};
inline constexpr IdRule kServiceIds{.prefix = "svc", .attempts = 16};

}  // namespace keldora::db
