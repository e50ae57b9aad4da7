#pragma once
// Text rules of the store: how user-typed texts are trimmed, and how list columns are encoded.
// Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"

namespace keldora::db {

// A user-typed text as the store keeps it: invalid UTF-8 replaced by U+FFFD (so the file only
// ever holds UTF-8), then trimmed of Unicode white space (`trim_whitespace`).
[[nodiscard]] std::string clean_text(std::string_view text);

// Trimmed and cleaned; empty after trimming → nullopt.
[[nodiscard]] std::optional<std::string> clean_optional(const std::optional<std::string>& text);

// Each command cleaned, empty ones dropped, order kept.
[[nodiscard]] std::vector<std::string> clean_commands(const std::vector<std::string>& commands);

// A list column: compact JSON array of strings, e.g. ["bun install","bun dev"]; [] when empty.
[[nodiscard]] std::string encode_string_list(const std::vector<std::string>& items);

// nullopt when `text` is not a JSON array of strings.
[[nodiscard]] std::optional<std::vector<std::string>> decode_string_list(std::string_view text);

// The `env` column: a compact JSON object of strings; {} when empty. A column that does not
// decode reads as no variables.
[[nodiscard]] std::string encode_env(const EnvMap& env);
[[nodiscard]] EnvMap decode_env(std::string_view text);

// The `readiness` column: the record's JSON object, or NULL for none. A column that does not
// decode reads as none.
[[nodiscard]] std::string encode_readiness(const Readiness& readiness);
[[nodiscard]] std::optional<Readiness> decode_readiness(std::string_view text);

}  // namespace keldora::db
