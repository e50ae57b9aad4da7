#pragma once
// The schema steps of start-up: bring a file of any earlier generation to the current schema and
// seed an empty one. Run once, on the start-up thread, before the Database exists; every
// function throws SQLite::Exception on failure (initialise turns it into a DbError).
#include <SQLiteCpp/Database.h>

#include <string>
#include <string_view>
#include <vector>

namespace keldora::db {

[[nodiscard]] bool table_exists(SQLite::Database& db, std::string_view table);
// Whether the table (`services` unless named) has a column of exactly this name.
[[nodiscard]] bool column_exists(SQLite::Database& db, std::string_view column,
                                 std::string_view table = "services");
// Names of the `services` primary-key columns in key order (empty for a table without a key).
[[nodiscard]] std::vector<std::string> services_primary_key(SQLite::Database& db);

// The segment files of stored lines (log_segments.hpp), one row each, owned by a service.
inline constexpr const char* kCreateLogSegments =
    "CREATE TABLE IF NOT EXISTS log_segments ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "project_id TEXT NOT NULL, "
    "service_id TEXT NOT NULL, "
    "FOREIGN KEY (project_id, service_id) REFERENCES services(project_id, id) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS idx_log_segments_service ON log_segments(project_id, service_id);";

void create_projects_table(SQLite::Database& db);
// `services`, `service_logs`, `log_segments` and their indices: always created together.
void run_services_batch(SQLite::Database& db);

// Rebuilds a `services` table keyed by `id` alone (and its log lines) in the current form,
// inside one transaction; on failure nothing of it remains.
void migrate_legacy_services(SQLite::Database& db);
// Adds `commands` (filled from `command`), `directory`, `readiness`, `restart`, `env` and
// `env_file` to a current table that lacks them.
void upgrade_service_columns(SQLite::Database& db);
// Adds `run` (0: printed by no run), `stream` ("stdout"), `time_ms` (from `created_at`) and
// `line_count` (1), and `segment`, `text_offset` and `text_bytes` (none: the text is in `line`) to
// a `service_logs` table that lacks them; every row keeps its values and id.
void upgrade_log_columns(SQLite::Database& db);

// Whether `services` exists with a key other than (project_id, id).
[[nodiscard]] bool needs_legacy_migration(SQLite::Database& db);

// Projects table, services table (migrated or upgraded as needed), logs table and indices.
void bring_schema_up_to_date(SQLite::Database& db);

// Inserts the demonstration project when the projects table is empty.
void seed_if_empty(SQLite::Database& db);

}  // namespace keldora::db
