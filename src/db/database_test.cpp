// Start-up of the database: first start, restarts, reseeding, and the files start-up must refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "db/test_fixture.hpp"

namespace keldora::db {
namespace {

using keldora::testing::TempDir;
using testing_support::dump_database;
using testing_support::exec_sql;

// The table text is pasted after FROM, so callers may append a WHERE clause to the name, as the
// first test does. The connection is a second, read-only one: it sees committed rows only, and
// write-ahead logging lets it read while the Database under test is still open.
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
  // `initialise` and `file_path` each put the path together on their own, so both are compared
  // with the one spelled out here.
  EXPECT_EQ((*db)->path(), file);
  EXPECT_EQ(Database::file_path(data_dir), file);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(count_rows(file, "projects"), 1);
  EXPECT_EQ(count_rows(file, "services WHERE project_id = 'tindrake'"), 4);
  EXPECT_EQ(count_rows(file, "service_logs WHERE project_id = 'tindrake'"), 14);
  // Write-ahead logging is recorded in the file header, so a fresh connection reports it. Settings
  // such as `foreign_keys` belong to one connection and could not be checked this way.
  SQLite::Database check(file.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(check.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

// Each returned Database is a temporary that is destroyed at the end of its statement, so its
// connection is closed before the dump is taken. The second start runs the schema, seed and
// segment clean-up steps again, and the equal dumps show that they add nothing.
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
    // Seeding happens only inside `initialise`, so the list stays empty until the next start. The
    // enclosing block closes this Database before that start.
    ASSERT_TRUE((*db)->delete_project("tindrake"));
    ASSERT_TRUE((*db)->project_options().value().empty());
  }
  auto db = Database::initialise(dir.path());
  ASSERT_TRUE(db.has_value());
  const auto options = (*db)->project_options().value();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].project.id, "tindrake");
  EXPECT_EQ(options[0].project.services.size(), 4u);
  // The count has no project filter, so log rows that outlived `delete_project` would show up
  // beside the seed's 14.
  EXPECT_EQ(count_rows((*db)->path(), "service_logs"), 14);
}

// What decides about seeding is whether any project exists at start-up, not whether `tindrake`
// does: one project of the user's keeps the deleted demonstration from coming back.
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
  // The explicit lengths keep the NUL bytes: without the 12, the binary text would end at its
  // first byte and be empty, and SQLite takes an empty file as a new database. The damaged header
  // differs from a real one in a single character, 2 instead of 3.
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
    // The existing file makes the exclusive create in `create_private_file` fail, which is
    // ignored. The refusal comes from the first SELECT in `open_schema`, before any statement that
    // could write.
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
  // `make_directories` passes over `file`, because mkdir answers EEXIST for a regular file too.
  // Only the next part, `sub`, fails with ENOTDIR, whose text is expected below.
  auto db = Database::initialise(dir.path() / "file" / "sub");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().kind, DbError::Kind::kIo);
  EXPECT_EQ(db.error().display(), "Not a directory");
}

// `prepare_data_directory` looks at the data directory and `sqlite/` but not at the database path,
// so this error is SQLite's own and of kind kSqlite rather than kIo.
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
    // The name is matched as a substring so that the `-wal` and `-shm` files are checked as well.
    // A descriptor whose link can no longer be read is skipped.
    if (error || target.string().find("keldora.db") == std::string::npos) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string key, flags;
    // The fdinfo file holds pairs such as `pos: 0` and `flags: 02100002`. The loop stops at the
    // `flags:` key with its octal value left in `flags`.
    while (info >> key >> flags && key != "flags:") {
    }
    // O_CLOEXEC is 02000000 (octal) on Linux.
    EXPECT_NE(std::stoul(flags, nullptr, 8) & 02000000, 0u) << target;
    ++checked;
  }
  // Without this, a run that matched no descriptor would pass without having checked anything.
  EXPECT_GE(checked, 1);
}

// Gives 0 for a path that cannot be read, so a missing file fails a comparison with 0600 or 0700.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info = {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The data directory holds the service commands Keldora runs and the control socket, so it is
// this user's alone: what start-up makes is 0700 with a 0600 database, and a directory that
// another user owns or that others can write is refused before anything is made in it.
TEST(DatabaseStartTest, DataDirectoryIsOursAlone) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* why;
    std::filesystem::path data_dir;
    mode_t existing_mode;  // 0: not there before
    std::string refusal;   // empty: accepted
  };
  const auto at = [&](const char* name) { return dir.path() / name; };
  // Without root no directory can be given away, but the root directory is someone else's.
  const std::filesystem::path foreign = root ? at("foreign") : std::filesystem::path("/");
  // Must agree with the owner given by chown below, since the uid is part of the expected text.
  const std::string foreign_uid = root ? "65534" : "0";
  const Case cases[] = {
      {"new, with new parents", at("new") / "profile", 0, ""},
      {"made by an earlier version with the umask's mode", at("older"), 0755, ""},
      {"writable by the group", at("group"), 0775,
       at("group").string() + " can be written by other users (mode 0775); take their write "
                              "access away (chmod go-w) or use another directory"},
      {"writable by everyone", at("everyone"), 0777,
       at("everyone").string() + " can be written by other users (mode 0777); take their write "
                                 "access away (chmod go-w) or use another directory"},
      {"another user's", foreign, 0755,
       foreign.string() + " belongs to another user (uid " + foreign_uid +
           "); Keldora keeps its data only in a directory of your own"},
  };
  for (const Case& c : cases) {
    if (c.existing_mode != 0 && c.data_dir != "/") {
      // The umask narrows the mode of a new directory, so the exact mode is set by the chmod that
      // follows: under umask 022, 0777 would otherwise arrive as 0755 and be accepted.
      std::filesystem::create_directory(c.data_dir);
      ::chmod(c.data_dir.c_str(), c.existing_mode);
      // Reached only as root, since otherwise `foreign` is `/`, which is neither made nor changed
      // here.
      if (c.data_dir == foreign) {
        ASSERT_EQ(::chown(c.data_dir.c_str(), 65534, 65534), 0);
      }
      // A `sqlite/` open to reading by others lets the accepted case show that it is narrowed from
      // 0755 to 0700.
      if (c.existing_mode == 0755) {
        std::filesystem::create_directory(c.data_dir / "sqlite");
        ::chmod((c.data_dir / "sqlite").c_str(), 0755);
      }
    }
    auto db = Database::initialise(c.data_dir);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(db.has_value()) << c.why;
      EXPECT_EQ(db.error().kind, DbError::Kind::kIo) << c.why;
      EXPECT_EQ(db.error().display(), c.refusal) << c.why;
      if (c.data_dir != "/") {
        EXPECT_FALSE(std::filesystem::exists(Database::file_path(c.data_dir))) << c.why;
      }
      continue;
    }
    ASSERT_TRUE(db.has_value()) << c.why << ": " << db.error().display();
    if (c.existing_mode == 0) {
      EXPECT_EQ(mode_of(c.data_dir), 0700u) << c.why;
      // For this case the parent is `new`, which start-up had to make as well.
      EXPECT_EQ(mode_of(c.data_dir.parent_path()), 0700u) << c.why;
    } else {
      EXPECT_EQ(mode_of(c.data_dir), c.existing_mode) << c.why;  // the user's own choice
    }
    EXPECT_EQ(mode_of(c.data_dir / "sqlite"), 0700u) << c.why;
    const auto file = Database::file_path(c.data_dir);
    EXPECT_EQ(mode_of(file), 0600u) << c.why;
    // SQLite removes the write-ahead log when the last connection closes, so this has to be
    // checked while `db` is still open.
    EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u) << c.why;
  }
}

TEST(DatabaseStartTest, DataDirectoryFollowsXdgThenHome) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the setenv calls below may invalidate what getenv returned. Afterwards
  // the old pointers serve only to tell whether a variable was set.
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

  // The variable is unset by now, so only an earlier value needs putting back; HOME still holds
  // the test's value and needs both branches.
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  if (old_home)
    ::setenv("HOME", saved_home.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace keldora::db
