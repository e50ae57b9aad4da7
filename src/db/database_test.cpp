// Start-up of the database: first start, restarts, reseeding, and the files start-up must refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "db/test_fixture.hpp"

namespace keldora::db {
namespace {

using keldora::testing::TempDir;
using testing_support::dump_database;
using testing_support::exec_sql;

int64_t count_rows(const std::filesystem::path& file, const std::string& table) {
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  return db.execAndGet("SELECT COUNT(1) FROM " + table).getInt64();
}

TEST(DatabaseStartTest, FirstStartCreatesTheFileWithTheDemonstrationProject) {
  TempDir dir;
  const auto data_dir = dir.path() / "fresh" / "profile";
  auto db = Database::initialise(data_dir);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  const auto file = data_dir / "sqlite" / "keldora.db";
  EXPECT_EQ((*db)->path(), file);
  EXPECT_EQ(Database::file_path(data_dir), file);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(count_rows(file, "projects"), 1);
  EXPECT_EQ(count_rows(file, "services WHERE project_id = 'tindrake'"), 4);
  EXPECT_EQ(count_rows(file, "service_logs WHERE project_id = 'tindrake'"), 14);
  SQLite::Database check(file.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(check.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST(DatabaseStartTest, SecondStartChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(Database::initialise(dir.path()).has_value());
  const std::string first = dump_database(Database::file_path(dir.path()));
  ASSERT_TRUE(Database::initialise(dir.path()).has_value());
  EXPECT_EQ(dump_database(Database::file_path(dir.path())), first);
}

TEST(DatabaseStartTest, EmptyProjectListBringsTheSeedBack) {
  TempDir dir;
  {
    auto db = Database::initialise(dir.path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->delete_project("tindrake"));
    ASSERT_TRUE((*db)->project_options().value().empty());
  }
  auto db = Database::initialise(dir.path());
  ASSERT_TRUE(db.has_value());
  const auto options = (*db)->project_options().value();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].project.id, "tindrake");
  EXPECT_EQ(options[0].project.services.size(), 4u);
  EXPECT_EQ(count_rows((*db)->path(), "service_logs"), 14);
}

TEST(DatabaseStartTest, KeepsUserProjectsWithoutReseeding) {
  TempDir dir;
  {
    auto db = Database::initialise(dir.path());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->create_project({.name = "Mine", .description = std::nullopt}));
    ASSERT_TRUE((*db)->delete_project("tindrake"));
  }
  auto db = Database::initialise(dir.path());
  ASSERT_TRUE(db.has_value());
  const auto options = (*db)->project_options().value();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].project.id, "mine");
}

// Files that are not databases, whatever they hold, are refused and left byte-for-byte alone.
TEST(DatabaseStartTest, FileThatIsNotADatabaseIsRefusedAndLeftUnchanged) {
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"text", "my notes, not a database\n"},
      {"binary", std::string("\x00\x01\x02\xff garbage", 12) + std::string(5000, 'x')},
      {"damaged header", std::string("SQLite format 2\0", 16) + std::string(4096, '\0')},
  };
  for (const auto& [what, bytes] : contents) {
    SCOPED_TRACE(what);
    TempDir dir;
    const auto file = Database::file_path(dir.path());
    std::filesystem::create_directories(file.parent_path());
    { std::ofstream(file, std::ios::binary) << bytes; }
    const std::string checksum = testing_support::file_checksum(file);
    auto db = Database::initialise(dir.path());
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, DbError::Kind::kSqlite);
    EXPECT_EQ(db.error().display(), "file is not a database");
    EXPECT_EQ(testing_support::file_checksum(file), checksum);
    // No journal, WAL or shared-memory file was left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(DatabaseStartTest, DirectoryThatCannotBeCreatedIsAnIoError) {
  TempDir dir;
  // A regular file where a directory should be: fails even for root, who ignores mode bits.
  { std::ofstream(dir.path() / "file") << "x"; }
  auto db = Database::initialise(dir.path() / "file" / "sub");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, DbError::Kind::kIo);
  EXPECT_EQ(db.error().display(), "Not a directory");
}

TEST(DatabaseStartTest, DatabasePathThatIsADirectoryIsRefused) {
  TempDir dir;
  std::filesystem::create_directories(Database::file_path(dir.path()));
  auto db = Database::initialise(dir.path());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, DbError::Kind::kSqlite);
  EXPECT_EQ(db.error().display(), "unable to open database file");
}

TEST(DatabaseStartTest, DatabaseDescriptorsAreCloseOnExec) {
  TempDir dir;
  auto db = Database::initialise(dir.path());
  ASSERT_TRUE(db.has_value());
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || target.string().find("keldora.db") == std::string::npos) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    // O_CLOEXEC is 02000000 (octal) on Linux.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << target;
    ++checked;
  }
  EXPECT_GE(checked, 1);
}

TEST(DatabaseStartTest, DataDirectoryFollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const std::string saved_home = old_home ? old_home : "";

  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(default_data_directory().value(), "/x/data/dev.keldora.app");
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(default_data_directory().value(), "/home/someone/.local/share/dev.keldora.app");
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(default_data_directory().value(), "/home/someone/.local/share/dev.keldora.app");
  // --data-dir wins, and is made absolute against the working directory.
  EXPECT_EQ(resolve_data_directory("").value(), "/home/someone/.local/share/dev.keldora.app");
  EXPECT_EQ(resolve_data_directory("/srv/k").value(), "/srv/k");
  EXPECT_EQ(resolve_data_directory("k/data").value(), std::filesystem::current_path() / "k/data");

  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace keldora::db
