// Files of earlier schema generations, built with SQL: migrated with every value kept, or — when
// the migration fails part-way — left exactly as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "db/log_writer.hpp"
#include "db/test_fixture.hpp"

namespace keldora::db {
namespace {

using keldora::testing::TempDir;
using testing_support::dump_database;
using testing_support::exec_sql;
using testing_support::file_checksum;

// The legacy generation: services keyed by `id` alone, no `commands` or `directory`, log lines
// without a project id.
constexpr const char* kLegacySchema = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL,
                       tags TEXT NOT NULL);
CREATE TABLE services (id TEXT PRIMARY KEY,
                       project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
                       name TEXT NOT NULL, display_name TEXT NOT NULL, description TEXT,
                       port TEXT, command TEXT NOT NULL, status TEXT NOT NULL,
                       depends_on TEXT NOT NULL, tags TEXT NOT NULL);
)sql";

// Kept apart from the other tables so that a test can leave the log table out or put a different
// one in its place.
constexpr const char* kLegacyLogs = R"sql(
CREATE TABLE service_logs (id INTEGER PRIMARY KEY AUTOINCREMENT,
                           service_id TEXT NOT NULL REFERENCES services(id) ON DELETE CASCADE,
                           line TEXT NOT NULL, created_at TEXT DEFAULT CURRENT_TIMESTAMP);
)sql";

// The rows cover the values a copy could blur: api has an empty description and port, hugo a NULL
// port, and web a value in every column. Empty text and NULL must still differ after the
// migration.
constexpr const char* kLegacyRows = R"sql(
INSERT INTO projects VALUES ('shop', 'Shop', 'Online shop', '["web"]'), ('blog', 'Blog', '', '[]');
INSERT INTO services VALUES
  ('web', 'shop', 'web', 'Web', 'Storefront', '3000', 'npm run dev', 'running', '["api"]', '["ui"]'),
  ('api', 'shop', 'api', 'API', '', '', 'go run .', 'degraded', '[]', '[]'),
  ('hugo', 'blog', 'hugo', 'Hugo', 'Static site', NULL, 'hugo server', 'stopped', '[]', '["static"]');
)sql";

// The third line names a service that kLegacyRows does not have, so it has no project to move to.
// It sits before 'web two', which shows whether dropping it leaves a gap in the new ids.
constexpr const char* kLegacyLogRows = R"sql(
INSERT INTO service_logs (service_id, line, created_at) VALUES
  ('web', 'web one', '2024-01-01 10:00:00'),
  ('hugo', 'hugo one', '2024-01-02 11:00:00'),
  ('gone', 'orphan line', '2024-01-03 00:00:00'),
  ('web', 'web two', '2024-01-01 10:00:01');
)sql";

// Does not use the store fixture, because the file has to exist in its old form before
// Database::initialise() first sees it. A test builds the file with SQL, opens it, and then checks
// both what the database returns and what a dump of the file shows.
class MigrationTest : public ::testing::Test {
 protected:
  // Asks Database for the path, so that build() writes the very file that initialise() opens.
  std::filesystem::path file() const { return Database::file_path(dir_.path()); }

  void build(const std::string& sql) {
    // SQLite creates a missing database file but not the directories above it.
    std::filesystem::create_directories(file().parent_path());
    exec_sql(file(), sql);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure it
  // returns an empty string, which then fails the caller's comparison as well.
  std::string project_text(Database& db, std::string_view id) {
    // Two layers: the outer one is empty when the read failed, the inner one when there is no such
    // project.
    auto option = db.project_option(id);
    EXPECT_TRUE(option.has_value() && option->has_value());
    return option && *option ? to_json_text(to_json(**option)) : "";
  }

  TempDir dir_;
};

TEST_F(MigrationTest, LegacyFileIsRebuiltWithEveryValueKept) {
  // The order of the parts matters: log rows need their table, and service rows need theirs.
  build(std::string(kLegacySchema) + kLegacyLogs + kLegacyRows + kLegacyLogRows);
  auto db = Database::initialise(dir_.path());
  ASSERT_TRUE(db.has_value()) << db.error().display();

  // The legacy generation had no command list, so `commands` is the single command wrapped in a
  // list. The services come back as api, web although web was inserted first. The empty port of
  // api stays an empty string, and `directory`, which is unknown, has no key.
  EXPECT_EQ(
      project_text(**db, "shop"),
      R"({"project":{"id":"shop","name":"Shop","services":[)"
      R"({"id":"api","name":"api","displayName":"API","description":"","port":"",)"
      R"("command":"go run .","commands":["go run ."],"status":"degraded","dependsOn":[],)"
      R"("tags":[],"readiness":null,"restart":"never","env":{},"envFile":null},)"
      R"({"id":"web","name":"web","displayName":"Web","description":"Storefront","port":"3000",)"
      R"("command":"npm run dev","commands":["npm run dev"],"status":"running",)"
      R"("dependsOn":["api"],"tags":["ui"],"readiness":null,"restart":"never","env":{},"envFile":null}],)"
      R"("logs":{"web":["web one","web two"]}},"description":"Online shop","tags":["web"]})");
  // Here the port was NULL and reads as null, unlike the empty string of api.
  EXPECT_EQ(
      project_text(**db, "blog"),
      R"({"project":{"id":"blog","name":"Blog","services":[)"
      R"({"id":"hugo","name":"hugo","displayName":"Hugo","description":"Static site","port":null,)"
      R"("command":"hugo server","commands":["hugo server"],"status":"stopped","dependsOn":[],)"
      R"("tags":["static"],"readiness":null,"restart":"never","env":{},"envFile":null}],"logs":{"hugo":["hugo one"]}},"description":"","tags":[]})");
  // Not reseeded: the file had projects.
  EXPECT_EQ((*db)->project_options().value().size(), 2u);

  const std::string dump = dump_database(file());
  // The table was rebuilt, not altered: the key is now the pair, so two projects may each have a
  // service with the same id.
  EXPECT_THAT(dump, ::testing::HasSubstr("PRIMARY KEY (project_id, id)"));
  // Catches a renamed table left behind, and also a reference to one in the schema text, since the
  // dump includes both.
  EXPECT_THAT(dump, ::testing::Not(::testing::HasSubstr("legacy")));
  // The NULL between the description and the port is the directory, which copy_legacy_rows() binds
  // as NULL.
  EXPECT_THAT(
      dump,
      ::testing::HasSubstr(
          R"(services: [shop] [web] [web] [Web] [Storefront] NULL [3000] [npm run dev] [["npm run dev"]])"));
  // Stored lines keep their time stamps and gain their service's project, run 0 (printed by no
  // run) and their time in ms.
  EXPECT_THAT(dump, ::testing::HasSubstr("service_logs: [1] [shop] [web] [web one] "
                                         "[2024-01-01 10:00:00] [0] [stdout] [1704103200000]"));
  // This was row 4 of the old table. Lines are copied in rowid order and numbered anew, and the
  // orphan never reaches the insert, so the ids run 1, 2, 3. One second after 'web one' gives a
  // time 1000 ms higher.
  EXPECT_THAT(dump, ::testing::HasSubstr("service_logs: [3] [shop] [web] [web two] "
                                         "[2024-01-01 10:00:01] [0] [stdout] [1704103201000]"));
  EXPECT_THAT(dump, ::testing::Not(::testing::HasSubstr("orphan line")));

  // The migrated file is current: the next start changes nothing.
  db->reset();
  // Opening has to leave the contents alone once the schema is current; a migration that ran again
  // would show up as a difference in the dump.
  ASSERT_TRUE(Database::initialise(dir_.path()).has_value());
  EXPECT_EQ(dump_database(file()), dump);
}

TEST_F(MigrationTest, LegacyFileWithoutLogTableGainsOne) {
  // Without a service_logs table the migration skips both the rename and the copy of lines.
  // Running either would fail on the missing table.
  build(std::string(kLegacySchema) + kLegacyRows);
  auto db = Database::initialise(dir_.path());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // An empty object, not an error: the project's logs can be read although the old file had
  // nowhere to keep them.
  EXPECT_EQ(to_json_text(to_json((*db)->project_logs("shop").value())), "{}");
  EXPECT_EQ((*db)->service("shop", "web").value()->commands,
            std::vector<std::string>{"npm run dev"});
}

// Each fixture makes the migration fail at a different step; the file must come out unchanged.
TEST_F(MigrationTest, FailedMigrationLeavesTheFileExactlyAsItWas) {
  // `reason` is part of SQLite's own message, which shows that the migration failed at the
  // intended step and not at an earlier one.
  struct Fault {
    const char* what;
    std::string sql;
    const char* reason;
  };
  // The first two faults stop the copying of services: a NULL description breaks NOT NULL, and the
  // project 'ghost' breaks the foreign key. The third gets past the services and fails in the
  // statement that copies the lines, so finished work has to be undone too. The last repeats the
  // first fault on a file in write-ahead-log mode, where SQLite works with extra files beside the
  // database.
  const std::vector<Fault> faults = {
      {"a NULL where the current table requires a value",
       std::string(kLegacySchema) + kLegacyLogs + kLegacyRows + kLegacyLogRows +
           "INSERT INTO services VALUES ('x', 'shop', 'x', 'X', NULL, NULL, 'run', 'stopped', "
           "'[]', '[]');",
       "NOT NULL constraint failed: services.description"},
      {"a service of a project that does not exist",
       std::string(kLegacySchema) + kLegacyLogs + kLegacyRows +
           "INSERT INTO services VALUES ('x', 'ghost', 'x', 'X', '', NULL, 'run', 'stopped', '[]', "
           "'[]');",
       "FOREIGN KEY constraint failed"},
      {"log lines without a time stamp column (fails after the services were copied)",
       std::string(kLegacySchema) + kLegacyRows +
           "CREATE TABLE service_logs (id INTEGER PRIMARY KEY, service_id TEXT, line TEXT);"
           "INSERT INTO service_logs (service_id, line) VALUES ('web', 'one');",
       "no such column: l.created_at"},
      {"a file already in write-ahead-log mode",
       "PRAGMA journal_mode = WAL;" + std::string(kLegacySchema) + kLegacyRows +
           "INSERT INTO services VALUES ('x', 'shop', 'x', 'X', NULL, NULL, 'run', 'stopped', "
           "'[]', '[]');",
       "NOT NULL constraint failed: services.description"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    // Clears the previous fixture together with its directory, so that the count of files at the
    // end sees only this one.
    std::filesystem::remove_all(file().parent_path());
    build(fault.sql);
    const std::string before = file_checksum(file());
    // The checksum text begins with the file's size. An empty file would make the comparison below
    // pass without proving anything, so it is ruled out first.
    ASSERT_NE(before.rfind("0 bytes", 0), 0u);

    auto db = Database::initialise(dir_.path());
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind, DbError::Kind::kSqlite);
    // migrate_legacy_services() puts this text in front of SQLite's message and throws the same
    // exception type again, which is why the kind is still kSqlite.
    EXPECT_THAT(db.error().display(),
                ::testing::StartsWith("migrating the services table to the current schema failed"));
    EXPECT_THAT(db.error().display(), ::testing::HasSubstr(fault.reason));

    // Covers the bytes of the file, not just its rows, so a change of the header or journal mode
    // would count as well.
    EXPECT_EQ(file_checksum(file()), before);
    // No journal, WAL or shared-memory file left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file().parent_path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST_F(MigrationTest, CurrentTableGainsMissingColumns) {
  // Already keyed by project and id, so columns are added in place and no table is rebuilt. The
  // quotes in a's command check that it is escaped when it is wrapped in a JSON list.
  constexpr const char* kWithoutNewColumns = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL,
                       tags TEXT NOT NULL);
CREATE TABLE services (project_id TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL,
                       display_name TEXT NOT NULL, description TEXT NOT NULL, port TEXT,
                       command TEXT NOT NULL, status TEXT NOT NULL, depends_on TEXT NOT NULL,
                       tags TEXT NOT NULL, PRIMARY KEY (project_id, id));
INSERT INTO projects VALUES ('p', 'P', '', '[]');
INSERT INTO services VALUES ('p', 'a', 'a', 'A', '', NULL, 'make "run"', 'stopped', '[]', '[]'),
                            ('p', 'b', 'b', 'B', '', '80', 'serve', 'running', '[]', '[]');
)sql";
  build(kWithoutNewColumns);
  auto db = Database::initialise(dir_.path());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  const auto a = (*db)->service("p", "a").value();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->commands, std::vector<std::string>{R"(make "run")"});
  // The new column has no default, so existing rows read as having no directory.
  EXPECT_FALSE(a->directory.has_value());
  const std::string dump = dump_database(file());
  // ALTER TABLE appends columns, so `commands` and `directory` come after the tags here, not in
  // the places they have in a newly created table.
  EXPECT_THAT(
      dump,
      ::testing::HasSubstr(
          R"(services: [p] [a] [a] [A] [] NULL [make "run"] [stopped] [[]] [[]] [["make \"run\""]] NULL)"));
  EXPECT_THAT(dump, ::testing::HasSubstr(R"([["serve"]] NULL)"));
  // The file had no log table at all; opening it creates one.
  EXPECT_THAT(dump, ::testing::HasSubstr("table service_logs"));

  // A table that already has `commands` only gains `directory`, and keeps its chains.
  db->reset();
  std::filesystem::remove_all(file().parent_path());
  // Only 'a' gets a value; the new column stays NULL for 'b'. Because the column exists,
  // upgrade_service_columns() skips the whole step that would fill it.
  build(std::string(kWithoutNewColumns) +
        "ALTER TABLE services ADD COLUMN commands TEXT;"
        "UPDATE services SET commands = '[\"make\",\"make run\"]' WHERE id = 'a';");
  db = Database::initialise(dir_.path());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // A list rebuilt from the single command would have one entry, so two entries show that the
  // stored value was kept.
  EXPECT_EQ((*db)->service("p", "a").value()->commands,
            (std::vector<std::string>{"make", "make run"}));
  // 'b' had no chain yet: the upgrade does not touch an existing column, and the row rule
  // falls back to the one command.
  EXPECT_EQ((*db)->service("p", "b").value()->commands, std::vector<std::string>{"serve"});
}

TEST_F(MigrationTest, PreviousGenerationGainsHowServicesRunAndReopensUnchanged) {
  // The tables exactly as the generation before readiness, restart and env wrote them.
  constexpr const char* kPrevious = R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL, tags TEXT NOT NULL);
CREATE TABLE services (project_id TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL, display_name TEXT NOT NULL, description TEXT NOT NULL, directory TEXT, port TEXT, command TEXT NOT NULL, commands TEXT NOT NULL, status TEXT NOT NULL, depends_on TEXT NOT NULL, tags TEXT NOT NULL, PRIMARY KEY (project_id, id), FOREIGN KEY (project_id) REFERENCES projects(id) ON DELETE CASCADE);
CREATE TABLE service_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL, service_id TEXT NOT NULL, line TEXT NOT NULL, created_at TEXT DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (project_id, service_id) REFERENCES services(project_id, id) ON DELETE CASCADE);
CREATE INDEX idx_service_logs_project ON service_logs(project_id);
CREATE INDEX idx_service_logs_project_service ON service_logs(project_id, service_id);
INSERT INTO projects VALUES ('shop', 'Shop', 'Online shop', '["web"]');
INSERT INTO services VALUES
  ('shop', 'web', 'web', 'Web', 'Storefront', 'apps/web', '3000', 'npm run dev',
   '["npm ci","npm run dev"]', 'running', '["db"]', '["ui"]'),
  ('shop', 'db', 'db', 'DB', '', NULL, 'CONVEX', 'convex dev', '["convex dev"]', 'stopped',
   '[]', '[]');
INSERT INTO service_logs (id, project_id, service_id, line, created_at)
  VALUES (4, 'shop', 'web', 'ready', '2024-01-01 10:00:00'),
         (9, 'shop', 'db', 'synced', NULL);
DELETE FROM service_logs WHERE id = 9;
INSERT INTO service_logs (project_id, service_id, line, created_at)
  VALUES ('shop', 'db', 'up', '2024-01-02 08:30:00');
)sql";
  build(kPrevious);
  // Used after the first and the second start, so both must give the same reply. The port 'CONVEX'
  // is no number and must pass through as text.
  const std::string expected =
      R"({"project":{"id":"shop","name":"Shop","services":[)"
      R"({"id":"db","name":"db","displayName":"DB","description":"","port":"CONVEX",)"
      R"("command":"convex dev","commands":["convex dev"],"status":"stopped","dependsOn":[],)"
      R"("tags":[],"readiness":null,"restart":"never","env":{},"envFile":null},)"
      R"({"id":"web","name":"web","displayName":"Web","description":"Storefront",)"
      R"("directory":"apps/web","port":"3000","command":"npm run dev",)"
      R"("commands":["npm ci","npm run dev"],"status":"running","dependsOn":["db"],)"
      R"("tags":["ui"],"readiness":null,"restart":"never","env":{},"envFile":null}],)"
      R"("logs":{"db":["up"],"web":["ready"]}},"description":"Online shop","tags":["web"]})";
  {
    // The block closes the database before the file is dumped and opened again.
    auto db = Database::initialise(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(project_text(**db, "shop"), expected);
  }
  const std::string upgraded = dump_database(file());
  // The last four values are readiness, restart, env and env_file, added in that order: NULL where
  // there is no default, otherwise 'never' and '{}'.
  EXPECT_THAT(
      upgraded,
      ::testing::HasSubstr(
          R"([["npm ci","npm run dev"]] [running] [["db"]] [["ui"]] NULL [never] [{}] NULL)"));
  // Every line keeps its id and values, and reads as printed by no run.
  EXPECT_THAT(upgraded, ::testing::HasSubstr("service_logs: [4] [shop] [web] [ready] "
                                             "[2024-01-01 10:00:00] [0] [stdout] [1704103200000]"));
  // The time is worked out from created_at, read as UTC: 2024-01-02 08:30:00 is 1704184200
  // seconds, times 1000. Id 10 shows that the upgrade did not renumber the rows.
  EXPECT_THAT(upgraded, ::testing::HasSubstr("service_logs: [10] [shop] [db] [up] "
                                             "[2024-01-02 08:30:00] [0] [stdout] [1704184200000]"));
  // A second start finds nothing to do: the file's contents stay as the first one left them.
  {
    auto db = Database::initialise(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(project_text(**db, "shop"), expected);
  }
  EXPECT_EQ(dump_database(file()), upgraded);
  {
    auto db = Database::initialise(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    // Only the project is set; the other fields keep their defaults, which here let both stored
    // lines through.
    LogQuery query;
    query.project_id = "shop";
    auto page = (*db)->query_logs(query);
    ASSERT_TRUE(page.has_value()) << page.error().text;
    ASSERT_EQ(page->lines.size(), 2u);
    // The seq of a line from an older file is its row id, so seqs need not be consecutive: 4 is
    // followed by 10.
    EXPECT_EQ(page->lines[0].seq, 4);
    // The upgrade gave the row run 0, the mark of a line that no run printed.
    EXPECT_TRUE(page->lines[0].demo());
    EXPECT_EQ(page->lines[1].time_ms, 1704184200000);
    // New lines are numbered past every id the file ever gave out, the deleted one included.
    auto source = std::make_shared<const LogSource>(
        LogSource{.project_id = "shop", .service_id = "db", .run = 1, .stream = "stdout"});
    const std::array<std::string_view, 1> line{"new"};
    // The highest id given out is 10, so the next is 11. Had numbering restarted from the rows
    // present or from 1, a page asked for by seq could mix old and new lines.
    EXPECT_EQ((*db)->log_writer().record(source, line).first_seq, 11);
    // The lines the file held read on beside the new ones, whose text is kept apart.
    (*db)->log_writer().flush();
    auto after = (*db)->query_logs(query);
    ASSERT_TRUE(after.has_value()) << after.error().text;
    // The same query now joins two kinds of rows, those with their own text and those whose text
    // is in a segment, in seq order.
    ASSERT_EQ(after->lines.size(), 3u);
    EXPECT_EQ(after->lines[0].line, "ready");
    EXPECT_EQ(after->lines[1].line, "up");
    EXPECT_EQ(after->lines[2].line, "new");
  }
}

TEST_F(MigrationTest, ProjectsWithoutAFileLinkGainOneAndReadAsBefore) {
  // The projects table as every generation before linked project files wrote it.
  build(R"sql(
CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL, tags TEXT NOT NULL);
INSERT INTO projects VALUES ('shop', 'Shop', 'Online shop', '["web"]');
)sql");
  // There is no "file" key while no file is linked, so the reply looks as it did before the column
  // existed.
  const std::string expected = R"({"project":{"id":"shop","name":"Shop","services":[],"logs":{}},)"
                               R"("description":"Online shop","tags":["web"]})";
  {
    auto db = Database::initialise(dir_.path());
    ASSERT_TRUE(db.has_value()) << db.error().display();
    EXPECT_EQ(project_text(**db, "shop"), expected);
    // Linked through the database that did the upgrade, which shows that the added column can be
    // written at once.
    ASSERT_TRUE((*db)->set_project_file("shop", "/home/me/shop/keldora.yaml").has_value());
  }
  // Read after the block has closed the database; the path is the last value because the column
  // was appended to the table.
  EXPECT_THAT(dump_database(file()),
              ::testing::HasSubstr("projects: [shop] [Shop] [Online shop] [[\"web\"]] "
                                   "[/home/me/shop/keldora.yaml]"));
  auto db = Database::initialise(dir_.path());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // The link survives reopening and appears inside the project object, after its logs; everything
  // else is as before.
  EXPECT_EQ(project_text(**db, "shop"),
            R"({"project":{"id":"shop","name":"Shop","services":[],"logs":{},)"
            R"("file":"/home/me/shop/keldora.yaml"},"description":"Online shop","tags":["web"]})");
}

}  // namespace
}  // namespace keldora::db
