#include "db/schema.hpp"

#include <algorithm>
#include <utility>

#include "db/sql.hpp"

namespace keldora::db {

bool table_exists(SQLite::Database& db, std::string_view table) {
  SQLite::Statement query(db,
                          "SELECT COUNT(1) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  query.bind(1, std::string(table));
  // COUNT yields one row even when nothing matches, so the result of the step needs no check.
  query.executeStep();
  return query.getColumn(0).getInt64() > 0;
}

bool column_exists(SQLite::Database& db, std::string_view column, std::string_view table) {
  SQLite::Statement query(db, "PRAGMA table_info(" + std::string(table) + ")");
  while (query.executeStep()) {
    if (text_column(query, 1) == column) return true;
  }
  return false;
}

std::vector<std::string> services_primary_key(SQLite::Database& db) {
  std::vector<std::pair<int, std::string>> keyed;
  SQLite::Statement query(db, "PRAGMA table_info(services)");
  while (query.executeStep()) {
    // Column 5 is the 1-based place within the primary key, and 0 for a column outside it.
    const int position = query.getColumn(5).getInt();
    if (position >= 1) keyed.emplace_back(position, text_column(query, 1));
  }
  // table_info lists columns in table order, not key order. With PRIMARY KEY (id, project_id) on a
  // table that declares project_id first, the pairs (2, project_id), (1, id) sort to id,
  // project_id.
  std::ranges::sort(keyed);
  std::vector<std::string> names;
  for (auto& [position, name] : keyed) names.push_back(std::move(name));
  return names;
}

void create_projects_table(SQLite::Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS projects ("
      "id TEXT PRIMARY KEY, "
      "name TEXT NOT NULL, "
      "description TEXT NOT NULL, "
      "tags TEXT NOT NULL, "
      "file TEXT)");
  // A file of an earlier generation has the table without the link to a project file; NULL
  // reads as "no file", so its projects read as before.
  if (!column_exists(db, "file", "projects")) db.exec("ALTER TABLE projects ADD COLUMN file TEXT");
}

void run_services_batch(SQLite::Database& db) {
  // IF NOT EXISTS leaves the columns of an existing table alone, so a column added here also needs
  // an upgrade step for older files.
  db.exec(
      "CREATE TABLE IF NOT EXISTS services ("
      "project_id TEXT NOT NULL, "
      "id TEXT NOT NULL, "
      "name TEXT NOT NULL, "
      "display_name TEXT NOT NULL, "
      "description TEXT NOT NULL, "
      "directory TEXT, "
      "port TEXT, "
      "command TEXT NOT NULL, "
      "commands TEXT NOT NULL, "
      "status TEXT NOT NULL, "
      "depends_on TEXT NOT NULL, "
      "tags TEXT NOT NULL, "
      "readiness TEXT, "
      "restart TEXT NOT NULL DEFAULT 'never', "
      "env TEXT NOT NULL DEFAULT '{}', "
      "env_file TEXT, "
      "PRIMARY KEY (project_id, id), "
      "FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE);"
      "CREATE TABLE IF NOT EXISTS service_logs ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "project_id TEXT NOT NULL, "
      "service_id TEXT NOT NULL, "
      "line TEXT NOT NULL, "
      "created_at TEXT DEFAULT CURRENT_TIMESTAMP, "
      "run INTEGER NOT NULL DEFAULT 0, "
      "stream TEXT NOT NULL DEFAULT 'stdout', "
      "time_ms INTEGER NOT NULL DEFAULT 0, "
      "line_count INTEGER NOT NULL DEFAULT 1, "
      "segment INTEGER, "
      "text_offset INTEGER NOT NULL DEFAULT 0, "
      "text_bytes INTEGER, "
      "FOREIGN KEY (project_id, service_id) REFERENCES services(project_id, id) ON DELETE CASCADE);"
      "CREATE INDEX IF NOT EXISTS idx_service_logs_project ON service_logs(project_id);"
      "CREATE INDEX IF NOT EXISTS idx_service_logs_project_service "
      "ON service_logs(project_id, service_id);" +
      std::string(kCreateLogSegments));
}

bool needs_legacy_migration(SQLite::Database& db) {
  // The existence test comes first because a missing table also reports an empty key, which would
  // pass for a legacy one.
  return table_exists(db, "services") &&
         services_primary_key(db) != std::vector<std::string>{"project_id", "id"};
}

void bring_schema_up_to_date(SQLite::Database& db) {
  // Read before any step below can create the table.
  const bool services_exist = table_exists(db, "services");
  if (needs_legacy_migration(db)) {
    // The migration creates the projects table inside its own transaction, so that a failed
    // migration leaves the file exactly as it was.
    migrate_legacy_services(db);
  } else {
    create_projects_table(db);
  }
  if (!services_exist) {
    run_services_batch(db);
    return;
  }
  // This also runs on a table that was just migrated. The log columns come last because the batch
  // may first have to create `service_logs`.
  upgrade_service_columns(db);
  run_services_batch(db);
  upgrade_log_columns(db);
}

}  // namespace keldora::db
