#pragma once
// Small helpers over SQLiteCpp shared by the db files. SQLiteCpp reports failures by throwing;
// `guarded` is the one place where those exceptions become DbError values, so nothing thrown
// by SQLite ever leaves this module.
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/db_error.hpp"

namespace keldora::db {

template <typename F>
[[nodiscard]] std::invoke_result_t<F> guarded(F&& body) {
  try {
    return body();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(DbError::sqlite(e.what()));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(DbError::json(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(DbError::io(e.what()));
  }
}

// "BEGIN DEFERRED" … "COMMIT". Destroyed without a successful commit (an early return, a thrown
// error, a failed COMMIT), it rolls back — but only if a transaction is still open, because
// SQLite ends some failed transactions by itself.
class Transaction {
 public:
  explicit Transaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN DEFERRED"); }
  ~Transaction() {
    if (!committed_ && ::sqlite3_get_autocommit(db_.getHandle()) == 0) {
      ::sqlite3_exec(db_.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    db_.exec("COMMIT");
    committed_ = true;
  }

 private:
  SQLite::Database& db_;
  bool committed_ = false;
};

inline void bind_optional(SQLite::Statement& statement, int index,
                          const std::optional<std::string>& value) {
  if (value) {
    statement.bind(index, *value);
  } else {
    statement.bind(index);
  }
}

// A text column read whole (embedded NULs included); NULL → nullopt.
inline std::optional<std::string> optional_column(SQLite::Statement& statement, int index) {
  SQLite::Column column = statement.getColumn(index);
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

inline std::string text_column(SQLite::Statement& statement, int index) {
  return statement.getColumn(index).getString();
}

inline constexpr const char* kInsertProject =
    "INSERT INTO projects (id, name, description, tags) VALUES (?, ?, ?, ?)";
inline constexpr const char* kInsertService =
    "INSERT INTO services (project_id, id, name, display_name, description, directory, port, "
    "command, commands, status, depends_on, tags) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The seed's lines: run 0, printed by no run.
inline constexpr const char* kInsertLogLine =
    "INSERT INTO service_logs (project_id, service_id, line, time_ms) "
    "VALUES (?, ?, ?, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))";

}  // namespace keldora::db
