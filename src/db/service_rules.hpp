#pragma once
// The rules a service's running behaviour must keep, shared by the store (which refuses a record
// that breaks one) and by every reader of outside files that map onto services (which report the
// same text at the place in the file). Pure functions; any thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/records.hpp"

namespace keldora::db {

// A name the shell can export: [A-Za-z_][A-Za-z0-9_]*.
[[nodiscard]] bool valid_variable_name(std::string_view name);

// The check trimmed (a port check drops its target), or the first rule it breaks. `port` is the
// service's, already trimmed.
[[nodiscard]] std::expected<Readiness, std::string> clean_readiness(
    Readiness readiness, const std::optional<std::string>& port);

// "never", "on-failure" or "always" (empty means "never"), trimmed.
[[nodiscard]] std::expected<std::string, std::string> clean_restart(std::string_view restart);

// The variable's name trimmed, or why the pair cannot go into an environment.
[[nodiscard]] std::expected<std::string, std::string> clean_variable(std::string_view name,
                                                                     std::string_view value);

}  // namespace keldora::db
