#pragma once
// The variables a service's commands get besides the core's own environment: those of its .env
// file, then its own `env` (which wins on a repeated name). Read at each start, so an edit of
// the file counts at the next one. Pure apart from reading the file; any thread.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.hpp"

namespace keldora::runner {

// Name → value, in the order they are applied; a name appears once.
using Variables = std::vector<std::pair<std::string, std::string>>;

// Whether the shell can export `name`: [A-Za-z_][A-Za-z0-9_]*.
[[nodiscard]] bool is_variable_name(std::string_view name);

// The variables of a .env text: blank lines and lines starting with # are skipped; each other
// line is `[export ]KEY=value`, the value unquoted (trimmed, ending at " #"), 'single-quoted'
// (taken literally) or "double-quoted" (\n, \t, \r, \", \\ and \$ unescaped; nothing expanded).
// The error says which line is wrong and why.
[[nodiscard]] std::expected<Variables, std::string> parse_env_text(std::string_view text);

// The variables of `service` (its envFile, relative to its directory, then its env). A missing,
// unreadable or malformed file is an error naming the file.
[[nodiscard]] std::expected<Variables, std::string> service_variables(const db::Service& service);

}  // namespace keldora::runner
