#pragma once
// The error of every store operation, and its display text (what the page receives).
#include <expected>
#include <string>

namespace keldora::db {

struct DbError {
  enum class Kind { kSqlite, kIo, kJson, kPathUnavailable, kValidation };
  Kind kind;
  std::string message;  // the underlying text (SQLite's, the OS's, the rule's)

  static DbError sqlite(std::string m) { return {Kind::kSqlite, std::move(m)}; }
  static DbError io(std::string m) { return {Kind::kIo, std::move(m)}; }
  static DbError json(std::string m) { return {Kind::kJson, std::move(m)}; }
  static DbError path_unavailable(std::string m) { return {Kind::kPathUnavailable, std::move(m)}; }
  static DbError validation(std::string m) { return {Kind::kValidation, std::move(m)}; }
  // The SQLite layer's error for an UPDATE/SELECT that matched nothing.
  static DbError no_rows() { return sqlite("Query returned no rows"); }

  // "validation error: …", "ostrel path unavailable: …", or the underlying text.
  [[nodiscard]] std::string display() const;
};

template <typename T>
using DbResult = std::expected<T, DbError>;

// The one conversion every command uses to turn a store error into its reply text.
[[nodiscard]] inline std::string map_err(const DbError& error) {
  return error.display();
}

}  // namespace keldora::db
