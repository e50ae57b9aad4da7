#pragma once
// Reading records from rows. Every function here expects the caller to hold the Database lock
// and throws SQLite::Exception on failure.
#include <SQLiteCpp/Database.h>

#include <optional>
#include <string>
#include <string_view>

#include "db/records.hpp"

namespace keldora::db {

[[nodiscard]] bool project_exists(SQLite::Database& db, std::string_view project_id);
[[nodiscard]] bool service_exists(SQLite::Database& db, std::string_view project_id,
                                  std::string_view service_id);

// One service by key, through the row rule.
[[nodiscard]] std::optional<Service> read_service(SQLite::Database& db, std::string_view project_id,
                                                  std::string_view service_id);

// The stored lines of a project, per service, oldest first.
[[nodiscard]] LogsMap logs_for_project_locked(SQLite::Database& db, std::string_view project_id);

// A project row with its services (by display name, byte order) and stored lines.
[[nodiscard]] ProjectOptionPayload hydrate_project_option(SQLite::Database& db, std::string id,
                                                          std::string name, std::string description,
                                                          std::string_view tags_text);

}  // namespace keldora::db
