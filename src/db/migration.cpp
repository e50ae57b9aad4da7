// Bringing older files to the current schema. The legacy generation keyed `services` by `id`
// alone and had neither `commands` nor `directory`; its log lines carried no project id. The
// generation before the current one lacked the columns of how a service runs (readiness, restart,
// env, env_file). Log lines gained their run, stream and time with stored output.
#include <tuple>

#include "db/schema.hpp"
#include "db/sql.hpp"
#include "db/text.hpp"

namespace keldora::db {
namespace {

void copy_legacy_rows(SQLite::Database& db, bool had_logs) {
  SQLite::Statement rows(db,
                         "SELECT project_id, id, name, display_name, description, port, command, "
                         "status, depends_on, tags FROM services_legacy");
  SQLite::Statement insert(db, kInsertService);
  while (rows.executeStep()) {
    const auto command = optional_column(rows, 6);
    insert.reset();
    insert.clearBindings();
    // Values are copied as stored; a NULL where the current table forbids it fails the INSERT
    // and with it the whole migration.
    bind_optional(insert, 1, optional_column(rows, 0));
    bind_optional(insert, 2, optional_column(rows, 1));
    bind_optional(insert, 3, optional_column(rows, 2));
    bind_optional(insert, 4, optional_column(rows, 3));
    bind_optional(insert, 5, optional_column(rows, 4));
    insert.bind(6);  // directory: unknown to the legacy generation
    bind_optional(insert, 7, optional_column(rows, 5));
    bind_optional(insert, 8, command);
    insert.bind(9, encode_string_list({command.value_or("")}));
    bind_optional(insert, 10, optional_column(rows, 7));
    bind_optional(insert, 11, optional_column(rows, 8));
    bind_optional(insert, 12, optional_column(rows, 9));
    insert.exec();
  }
  if (had_logs) {
    // Lines whose service no longer exists have no project to belong to and are dropped.
    db.exec(
        "INSERT INTO service_logs (project_id, service_id, line, created_at, time_ms) "
        "SELECT s.project_id, l.service_id, l.line, l.created_at, "
        "COALESCE(CAST(strftime('%s', l.created_at) AS INTEGER) * 1000, 0) "
        "FROM service_logs_legacy AS l INNER JOIN services_legacy AS s ON s.id = l.service_id "
        "ORDER BY l.rowid");
    db.exec("DROP TABLE service_logs_legacy");
  }
  db.exec("DROP TABLE services_legacy");
}

}  // namespace

void migrate_legacy_services(SQLite::Database& db) {
  const bool had_logs = table_exists(db, "service_logs");
  try {
    Transaction transaction(db);
    create_projects_table(db);
    db.exec("ALTER TABLE services RENAME TO services_legacy");
    if (had_logs) db.exec("ALTER TABLE service_logs RENAME TO service_logs_legacy");
    run_services_batch(db);
    copy_legacy_rows(db, had_logs);
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    // The transaction has been rolled back by now; say which step failed.
    throw SQLite::Exception(
        std::string("migrating the services table to the current schema failed and was rolled "
                    "back: ") +
            e.what(),
        e.getErrorCode());
  }
}

void upgrade_service_columns(SQLite::Database& db) {
  // Not one transaction: each statement is harmless to repeat, so an interrupted upgrade simply
  // finishes on the next start.
  if (!column_exists(db, "commands")) {
    db.exec("ALTER TABLE services ADD COLUMN commands TEXT");
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    {
      SQLite::Statement query(db, "SELECT project_id, id, command FROM services");
      while (query.executeStep()) {
        rows.emplace_back(text_column(query, 0), text_column(query, 1), text_column(query, 2));
      }
    }
    SQLite::Statement update(db,
                             "UPDATE services SET commands = ? WHERE project_id = ? AND id = ?");
    for (const auto& [project_id, id, command] : rows) {
      update.reset();
      update.bind(1, encode_string_list({command}));
      update.bind(2, project_id);
      update.bind(3, id);
      update.exec();
    }
    db.exec("UPDATE services SET commands = '[]' WHERE commands IS NULL OR commands = ''");
  }
  if (!column_exists(db, "directory")) db.exec("ALTER TABLE services ADD COLUMN directory TEXT");
  // How a service runs: each column's default is what a service of an older file did (no
  // readiness check, never restarted, no variables of its own), so its rows read unchanged.
  if (!column_exists(db, "readiness")) db.exec("ALTER TABLE services ADD COLUMN readiness TEXT");
  if (!column_exists(db, "restart")) {
    db.exec("ALTER TABLE services ADD COLUMN restart TEXT NOT NULL DEFAULT 'never'");
  }
  if (!column_exists(db, "env")) {
    db.exec("ALTER TABLE services ADD COLUMN env TEXT NOT NULL DEFAULT '{}'");
  }
  if (!column_exists(db, "env_file")) db.exec("ALTER TABLE services ADD COLUMN env_file TEXT");
}

void upgrade_log_columns(SQLite::Database& db) {
  // Rows of older files were written by the seed or a migration, never by a run: run 0, one line
  // each. The time of each is its created_at; the column and its values come in one transaction,
  // so an interrupted upgrade leaves no row at time 0 behind.
  if (!column_exists(db, "run", "service_logs")) {
    Transaction transaction(db);
    db.exec("ALTER TABLE service_logs ADD COLUMN run INTEGER NOT NULL DEFAULT 0");
    db.exec("ALTER TABLE service_logs ADD COLUMN stream TEXT NOT NULL DEFAULT 'stdout'");
    db.exec("ALTER TABLE service_logs ADD COLUMN time_ms INTEGER NOT NULL DEFAULT 0");
    db.exec(
        "UPDATE service_logs SET time_ms = "
        "COALESCE(CAST(strftime('%s', created_at) AS INTEGER) * 1000, 0)");
    transaction.commit();
  }
  if (!column_exists(db, "line_count", "service_logs")) {
    db.exec("ALTER TABLE service_logs ADD COLUMN line_count INTEGER NOT NULL DEFAULT 1");
  }
  // Rows that hold their own text have no segment.
  if (!column_exists(db, "segment", "service_logs")) {
    Transaction transaction(db);
    db.exec("ALTER TABLE service_logs ADD COLUMN segment INTEGER");
    db.exec("ALTER TABLE service_logs ADD COLUMN text_offset INTEGER NOT NULL DEFAULT 0");
    db.exec("ALTER TABLE service_logs ADD COLUMN text_bytes INTEGER");
    db.exec(kCreateLogSegments);
    transaction.commit();
  }
}

}  // namespace keldora::db
