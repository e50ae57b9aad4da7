#pragma once
// Reading records from rows. Every function here expects the caller to hold the Database lock
// and throws SQLite::Exception on failure.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/log_segments.hpp"
#include "db/records.hpp"

namespace keldora::db {

[[nodiscard]] bool project_exists(SQLite::Database& db, std::string_view project_id);
[[nodiscard]] bool service_exists(SQLite::Database& db, std::string_view project_id,
                                  std::string_view service_id);

// One service by key, through the row rule.
[[nodiscard]] std::optional<Service> read_service(SQLite::Database& db, std::string_view project_id,
                                                  std::string_view service_id);

// The text of a stored row, whose columns from `line_column` on are `line`, `line_count`,
// `segment`, `text_offset` and `text_bytes`: its own, or read from its segment (nullopt when that
// is gone). The view is valid until the next row or read.
[[nodiscard]] std::optional<std::string_view> row_text(SQLite::Statement& row, int line_column,
                                                       SegmentTexts& segments);

// The newest `per_service` stored lines of each service of a project, oldest first.
[[nodiscard]] LogsMap logs_for_project_locked(SQLite::Database& db, std::string_view project_id,
                                              int64_t per_service);

// A project row with its services (by display name, byte order) and stored lines.
[[nodiscard]] ProjectOptionPayload hydrate_project_option(SQLite::Database& db, std::string id,
                                                          std::string name, std::string description,
                                                          std::string_view tags_text,
                                                          std::optional<std::string> file = {});

}  // namespace keldora::db
