#pragma once
// Shared by the db tests: a real database file in a fresh temporary directory with the store
// commands on a dispatcher, plus helpers that read the file behind the store's back.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/store_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/task_pool.hpp"
#include "testing/testing.hpp"

namespace keldora::db::testing_support {

// Every row of every table, and the schema, as one text: equal texts mean equal contents.
inline std::string dump_database(const std::filesystem::path& file) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  std::string out;
  std::vector<std::string> tables;
  {
    SQLite::Statement schema(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (schema.executeStep()) {
      out += schema.getColumn(0).getString() + " " + schema.getColumn(1).getString() + ": " +
             schema.getColumn(2).getString() + "\n";
      if (schema.getColumn(0).getString() == "table")
        tables.push_back(schema.getColumn(1).getString());
    }
  }
  for (const auto& table : tables) {
    SQLite::Statement rows(db, "SELECT * FROM \"" + table + "\" ORDER BY rowid");
    while (rows.executeStep()) {
      out += table + ":";
      for (int i = 0; i < rows.getColumnCount(); ++i) {
        const auto column = rows.getColumn(i);
        out += column.isNull() ? std::string(" NULL") : " [" + column.getString() + "]";
      }
      out += "\n";
    }
  }
  return out;
}

// The bytes of a file ("" when it does not exist).
inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Size and FNV-1a digest of a file's bytes: equal checksums mean unchanged bytes, and a failure
// message stays short.
inline std::string file_checksum(const std::filesystem::path& file) {
  const std::string bytes = file_bytes(file);
  uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return std::to_string(bytes.size()) + " bytes, fnv1a " + std::to_string(hash);
}

// Runs SQL against a file with a connection of its own (fixtures and tampering).
inline void exec_sql(const std::filesystem::path& file, const std::string& sql) {
  SQLite::Database db(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    auto opened = Database::initialise(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_ = std::move(*opened);
    dispatcher_ = std::make_unique<Dispatcher>(pool_);
    register_store_commands(*dispatcher_, *db_);
  }

  // Calls a command with arguments given as JSON text.
  CommandResult call(std::string_view name, std::string_view args_json) {
    return dispatcher_->call_blocking(name, Json::parse(args_json));
  }

  // The reply as one comparable text: the compact JSON of a result, or "error: " + the text.
  std::string reply_text(std::string_view name, std::string_view args_json) {
    const auto result = call(name, args_json);
    return result ? to_json_text(*result) : "error: " + result.error().text;
  }

  std::string options_text() { return reply_text("get_project_options", "{}"); }

  std::filesystem::path db_file() const { return Database::file_path(dir_.path()); }

  keldora::testing::TempDir dir_;
  TaskPool pool_{4};
  std::unique_ptr<Database> db_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

}  // namespace keldora::db::testing_support
