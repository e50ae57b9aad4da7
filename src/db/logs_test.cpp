// Stored output on a real file: lines recorded through the log writer, read back through the
// commands the page and the command line use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "db/log_search.hpp"
#include "db/log_writer.hpp"
#include "db/test_fixture.hpp"

namespace keldora::db {
namespace {

using testing_support::StoreTest;

// Lines go in through record() and come back mostly through dispatcher_, so a check covers the
// path from the writer to the command's reply. The stamp that record() returns is the base for
// expected values: seqs are written as offsets from a first_seq, and no test here expects a fixed
// one.
class LogsTest : public StoreTest {
 protected:
  // A project "shop" with services a, b and c.
  void make_shop() {
    // Has to run before a test records lines it wants to read back, since lines of a service that
    // does not exist are left out of replies. A failing ASSERT_TRUE returns from this helper only;
    // the calling test goes on.
    ASSERT_TRUE(call("create_project", R"({"payload":{"name":"shop"}})"));
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(call("create_service", std::string(R"({"payload":{"projectId":"shop","name":")") +
                                             name + R"(","commands":["run"]}})"));
    }
  }

  // Records lines of one service and stream; returns the stamp.
  LogWriter::Stamp record(const std::string& service, const std::string& stream,
                          std::vector<std::string_view> lines, int64_t run = 1,
                          const std::string& project = "shop") {
    // Each call builds its own LogSource, so repeated calls for one service and stream agree in
    // values but do not share the object.
    auto source = std::make_shared<const LogSource>(
        LogSource{.project_id = project, .service_id = service, .run = run, .stream = stream});
    return db_->log_writer().record(source, lines);
  }

  // The bytes of every segment file.
  [[nodiscard]] uint64_t segment_bytes() const {
    // Counts the files of all services together, as the file system sees them. The sum can exceed
    // what log_tally() reports, because a segment may still hold text whose lines were pruned.
    uint64_t total = 0;
    for (const auto& file : segment_files()) total += std::filesystem::file_size(file);
    return total;
  }
  [[nodiscard]] std::vector<std::filesystem::path> segment_files() const {
    std::vector<std::filesystem::path> files;
    // With an error code the iterator of a missing directory is simply the end iterator, so a
    // store that has no segments yet gives an empty list instead of an exception.
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(dir_.path() / "sqlite" / "logs", error)) {
      files.push_back(entry.path());
    }
    return files;
  }

  // The lines of a query_logs reply, each as "service stream: line".
  static std::vector<std::string> texts(const Json& reply) {
    // The order of the reply is kept, so comparing the result with a list also checks that lines
    // come oldest first.
    std::vector<std::string> out;
    for (const auto& l : reply["lines"]) {
      out.push_back(l["serviceId"].get<std::string>() + " " + l["stream"].get<std::string>() +
                    ": " + l["line"].get<std::string>());
    }
    return out;
  }
};

TEST_F(LogsTest, QueryLogsFiltersPagesAndCounts) {
  make_shop();
  // Services and streams are interleaved, so a filter on either one has to pick lines that are not
  // neighbours.
  const auto first = record("a", "stdout", {"GET /users 200"});
  record("b", "stderr", {"error: db timeout"});
  record("a", "stdout", {"GET /orders 500"});
  const auto fourth = record("c", "system", {"\u2192 [1 of 1] run"});
  // A later time for the second half, for `since`.
  while (record("b", "stdout", {}).time_ms == fourth.time_ms) std::this_thread::yield();
  const auto second = record("b", "stdout", {"retrying"});
  record("a", "stderr", {"warn: slow request"});
  record("c", "stdout", {"Error: crash (code 7)"});
  record("b", "stdout", {"GET /health 200"});
  const int64_t s1 = first.first_seq;
  // Seqs are consecutive: the empty record took none.
  ASSERT_EQ(second.first_seq, s1 + 4);

  // Index i holds the line with seq s1 + i, which is how the cases below turn seqs into expected
  // lines: s1 + 5 is all[5], the slow request.
  const std::vector<std::string> all = {"a stdout: GET /users 200",
                                        "b stderr: error: db timeout",
                                        "a stdout: GET /orders 500",
                                        "c system: \u2192 [1 of 1] run",
                                        "b stdout: retrying",
                                        "a stderr: warn: slow request",
                                        "c stdout: Error: crash (code 7)",
                                        "b stdout: GET /health 200"};
  // `more` tells whether the limit cut off older matching lines inside the window. `total` counts
  // matches of the service, stream, text and time filters and ignores limit, beforeSeq and
  // afterSeq.
  struct Case {
    const char* what;
    Json args;
    std::vector<std::string> lines;
    bool more;
    uint64_t total;
  };
  const std::vector<Case> cases = {
      {"everything", {}, all, false, 8},
      {"the newest three", {{"limit", 3}}, {all[5], all[6], all[7]}, true, 8},
      {"a page before a seq",
       {{"limit", 3}, {"beforeSeq", s1 + 5}},
       {all[2], all[3], all[4]},
       true,
       8},
      {"the oldest page", {{"limit", 3}, {"beforeSeq", s1 + 2}}, {all[0], all[1]}, false, 8},
      {"what came after a seq", {{"afterSeq", s1 + 5}}, {all[6], all[7]}, false, 8},
      {"a window", {{"afterSeq", s1}, {"beforeSeq", s1 + 3}}, {all[1], all[2]}, false, 8},
      {"one service", {{"serviceIds", {"a"}}}, {all[0], all[2], all[5]}, false, 3},
      {"two services", {{"serviceIds", {"c", "b"}}, {"limit", 2}}, {all[6], all[7]}, true, 5},
      {"no services", {{"serviceIds", Json::array()}}, {}, false, 0},
      {"every service, said with null", {{"serviceIds", nullptr}, {"limit", 1}}, {all[7]}, true, 8},
      {"stderr only", {{"stderrOnly", true}}, {all[1], all[5]}, false, 2},
      {"a plain text, any case", {{"grep", "ERROR"}}, {all[1], all[6]}, false, 2},
      {"a plain text is not a pattern", {{"grep", "(code 7)"}}, {all[6]}, false, 1},
      {"a pattern",
       {{"grep", R"(get /\w+ [25]00$)"}, {"regex", true}},
       {all[0], all[2], all[7]},
       false,
       3},
      {"a pattern, paged",
       {{"grep", R"(get /\w+ [25]00$)"}, {"regex", true}, {"limit", 1}},
       {all[7]},
       true,
       3},
      {"a pattern before a seq, the total unchanged",
       {{"grep", R"(get /\w+)"}, {"regex", true}, {"beforeSeq", s1 + 7}},
       {all[0], all[2]},
       false,
       3},
      {"since a time", {{"since", second.time_ms}}, {all[4], all[5], all[6], all[7]}, false, 4},
      {"everything at once",
       {{"serviceIds", {"a", "c"}}, {"since", second.time_ms}, {"grep", "r"}, {"stderrOnly", true}},
       {all[5]},
       false,
       1},
      {"no limit at all", {{"limit", 0}}, {}, true, 8},
      {"another project", {{"projectId", "nope"}}, {}, false, 0},
  };
  for (const Case& c : cases) {
    // The `{}` of the first case is a null Json, not an empty object, so it is replaced before
    // keys are looked up and added.
    Json args = c.args.is_null() ? Json::object() : c.args;
    // Filled in only when absent, so the case that names another project keeps its own id.
    if (!args.contains("projectId")) args["projectId"] = "shop";
    const auto reply = dispatcher_->call_blocking("query_logs", args);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    EXPECT_EQ(texts(*reply), c.lines) << c.what;
    EXPECT_EQ((*reply)["more"], c.more) << c.what;
    EXPECT_EQ((*reply)["total"], c.total) << c.what;
  }

  // The line form, in its key order; lines of a run carry no demo key.
  const auto one = dispatcher_->call_blocking("query_logs", {{"projectId", "shop"}, {"limit", 1}});
  ASSERT_TRUE(one);
  // Compared as text, so a key that is added, missing or moved fails the check. Limit 1 picks the
  // newest line, the eighth, hence s1 + 7.
  EXPECT_EQ(to_json_text((*one)["lines"][0]),
            R"({"seq":)" + std::to_string(s1 + 7) +
                R"(,"serviceId":"b","run":1,"stream":"stdout","time":)" +
                std::to_string(second.time_ms) + R"(,"line":"GET /health 200"})");
}

// A read's lines are stored together; every query still sees them one by one, windows and
// pages cutting through them, and a line that holds a line feed stays whole.
TEST_F(LogsTest, LinesOfOneReadAreStoredTogetherAndReadOneByOne) {
  make_shop();
  // Seven lines follow in three reads of 3, 2 and 2 lines, numbered s to s + 6. The reads
  // therefore begin at s, s + 3 and s + 5.
  const int64_t s = record("a", "stdout", {"one", "two", "three"}).first_seq;
  record("a", "stdout", {"four\nstill four", "five"});
  record("a", "stdout", {"six", "seven"});
  // Indexed by seq minus s, which the loop below uses to check each returned line against its
  // number.
  const std::vector<std::string> all = {"one",  "two", "three", "four\nstill four",
                                        "five", "six", "seven"};
  struct Case {
    const char* what;
    Json args;
    std::vector<std::string> lines;
    bool more;
    uint64_t total;
  };
  // Windows and limits fall inside reads on purpose of the check: beforeSeq s + 2 takes two of the
  // first read's three lines. The search for "e" matches one, three, five and seven, so its total
  // is 4, and limit 2 leaves five and seven with more to come.
  const std::vector<Case> cases = {
      {"everything", Json::object(), all, false, 7},
      {"a page across reads", {{"limit", 4}}, {all[3], all[4], all[5], all[6]}, true, 7},
      {"before a seq inside a read", {{"beforeSeq", s + 2}}, {all[0], all[1]}, false, 7},
      {"after a seq inside a read", {{"afterSeq", s + 1}, {"limit", 2}}, {all[5], all[6]}, true, 7},
      {"a line feed inside a line", {{"grep", "still"}}, {all[3]}, false, 1},
      {"a search paged inside a read", {{"grep", "e"}, {"limit", 2}}, {all[4], all[6]}, true, 4},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    args["projectId"] = "shop";
    const auto reply = dispatcher_->call_blocking("query_logs", args);
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    std::vector<std::string> lines;
    for (const auto& l : (*reply)["lines"]) lines.push_back(l["line"]);
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ((*reply)["more"], c.more) << c.what;
    EXPECT_EQ((*reply)["total"], c.total) << c.what;
    // Starting from 0 also requires the first seq to be positive; from there each must be larger
    // than the one before.
    int64_t previous = 0;
    for (const auto& l : (*reply)["lines"]) {
      const int64_t seq = l["seq"];
      EXPECT_EQ(l["line"], all[static_cast<size_t>(seq - s)]) << c.what;
      EXPECT_GT(seq, previous) << c.what;
      previous = seq;
    }
  }
  const auto logs = call("get_project_logs", R"({"projectId":"shop"})");
  ASSERT_TRUE(logs);
  // The whole-project command splits reads the same way: seven entries, with the line feed still
  // inside the fourth.
  EXPECT_EQ((*logs)["a"], Json(all));
}

TEST_F(LogsTest, QueryLogsRefusesWhatItCannotSearch) {
  make_shop();
  // Lines on which `(a+)+$` backtracks without end.
  std::vector<std::string> long_lines(40, std::string(40, 'a') + "!");
  // The views point into long_lines, so that vector has to stay alive and unchanged for the whole
  // call.
  record("a", "stdout", std::vector<std::string_view>(long_lines.begin(), long_lines.end()));
  struct Case {
    const char* what;
    Json args;
    std::string error;
    std::string code;
  };
  // Pattern errors carry the code invalid-pattern, while argument errors leave the code empty and
  // name the argument in the text. "(unclosed" is 9 characters long, so the missing parenthesis is
  // reported at its end. 1001 characters is one over the bound, and that case sets no `regex`, so
  // the bound holds for plain text too.
  const std::vector<Case> cases = {
      {"a pattern that does not compile",
       {{"grep", "(unclosed"}, {"regex", true}},
       "invalid search pattern: missing closing parenthesis at character 9",
       "invalid-pattern"},
      {"a pattern too long",
       {{"grep", std::string(1001, 'x')}},
       "invalid search pattern: longer than 1000 characters",
       "invalid-pattern"},
      {"a pattern that backtracks without end",
       {{"grep", "(a+)+$"}, {"regex", true}},
       std::string("invalid search pattern: ") + std::string(kPatternTooComplex),
       "invalid-pattern"},
      {"a limit of the wrong type",
       {{"limit", "many"}},
       "invalid args `limit` for command `query_logs`: invalid value for `limit`: expected an "
       "integer from 0 to 9223372036854775807",
       ""},
      {"a flag of the wrong type",
       {{"regex", "yes"}},
       "invalid args `regex` for command `query_logs`: invalid type for `regex`: expected a "
       "boolean or null",
       ""},
      {"service ids of the wrong type",
       {{"serviceIds", "a"}},
       "invalid args `serviceIds` for command `query_logs`: invalid type for `serviceIds`: "
       "expected an array of strings",
       ""},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    args["projectId"] = "shop";
    const auto reply = dispatcher_->call_blocking("query_logs", args);
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error().text, c.error) << c.what;
    EXPECT_EQ(reply.error().code, c.code) << c.what;
  }
  // Sent separately because the loop above adds a projectId to every case.
  const auto missing = call("query_logs", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "invalid args `projectId` for command `query_logs`: missing required key projectId");
}

TEST_F(LogsTest, DemonstrationLinesAreMarked) {
  // Nothing here creates this project or records its lines; they are in the store as the fixture
  // opens it.
  const auto reply =
      dispatcher_->call_blocking("query_logs", {{"projectId", "tindrake"}, {"serviceIds", {"db"}}});
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["lines"].size(), 3u);
  for (const auto& line : (*reply)["lines"]) {
    // Run 0 stands for lines that no run printed. begin_run() counts from 1, so a real run cannot
    // be mistaken for it.
    EXPECT_EQ(line["run"], 0);
    EXPECT_EQ(line["demo"], true);
  }
}

TEST_F(LogsTest, ProjectRecordsCarryOnlyTheNewestLines) {
  make_shop();
  std::vector<std::string> lines;
  for (int i = 1; i <= 1100; ++i) lines.push_back("line " + std::to_string(i));
  // All 1100 lines go in as one read, so both bounds checked below have to cut through the middle
  // of it.
  record("a", "stdout", std::vector<std::string_view>(lines.begin(), lines.end()));
  record("b", "stdout", {"only"});

  const auto logs = call("get_project_logs", R"({"projectId":"shop"})");
  ASSERT_TRUE(logs);
  ASSERT_EQ((*logs)["a"].size(), 1000u);
  EXPECT_EQ((*logs)["a"].front(), "line 101");
  EXPECT_EQ((*logs)["a"].back(), "line 1100");
  EXPECT_EQ((*logs)["b"], Json::array({"only"}));
  // A service without lines has no key at all, not an empty array.
  EXPECT_FALSE(logs->contains("c"));

  const auto project = call("get_project", R"({"projectId":"shop"})");
  ASSERT_TRUE(project);
  const Json& record_logs = (*project)["project"]["logs"];
  // The project record has a tighter bound than the log command: the newest 100 lines, so the
  // first is 1100 - 100 + 1 = 1001.
  ASSERT_EQ(record_logs["a"].size(), 100u);
  EXPECT_EQ(record_logs["a"].front(), "line 1001");
  EXPECT_EQ(record_logs["a"].back(), "line 1100");
}

TEST_F(LogsTest, RunsCountOnAcrossReopening) {
  make_shop();
  EXPECT_EQ(db_->log_writer().begin_run("shop", "a"), 1);
  // Every call takes a new number, even when the run before it recorded nothing.
  EXPECT_EQ(db_->log_writer().begin_run("shop", "a"), 2);
  record("a", "stdout", {"x"}, 2);
  // Runs are counted per service, so b starts at 1 while a is already at 2.
  EXPECT_EQ(db_->log_writer().begin_run("shop", "b"), 1);
  const int64_t seq = record("a", "stdout", {"y"}, 2).first_seq;
  db_.reset();  // closes the writer: the lines are stored
  open();
  EXPECT_EQ(db_->log_writer().begin_run("shop", "a"), 3);
  // Seqs go on where the closed store stopped; a restart from the beginning would give two lines
  // the same number.
  EXPECT_EQ(record("a", "stdout", {"z"}, 3).first_seq, seq + 1);
}

TEST_F(LogsTest, LinesOfADeletedServiceAreLeftOut) {
  make_shop();
  record("a", "stdout", {"kept"});
  record("b", "stdout", {"before the deletion"});
  // Brings the recorded text into segment files, so that they can be counted: one for each of the
  // two services.
  db_->log_writer().flush();
  ASSERT_EQ(segment_files().size(), 2u);
  ASSERT_TRUE(db_->delete_service("shop", "b"));
  // Its text goes with it.
  EXPECT_EQ(segment_files().size(), 1u);
  // The writer still accepts lines for a service that is gone. They must not show up, nor keep a's
  // next line from being stored.
  record("b", "stdout", {"after the deletion"});
  record("a", "stdout", {"kept too"});
  const auto reply = dispatcher_->call_blocking("query_logs", {{"projectId", "shop"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(texts(*reply), (std::vector<std::string>{"a stdout: kept", "a stdout: kept too"}));

  // A new service of the same name starts from nothing, and what it prints stays.
  ASSERT_TRUE(
      call("create_service", R"({"payload":{"projectId":"shop","name":"b","commands":["run"]}})"));
  record("b", "stdout", {"new b"});
  db_.reset();
  open();
  const auto again =
      dispatcher_->call_blocking("query_logs", {{"projectId", "shop"}, {"serviceIds", {"b"}}});
  ASSERT_TRUE(again);
  // Neither older line of b returns under the reused name, and reopening shows that this is what
  // was stored, not just what the writer held in memory.
  EXPECT_EQ(texts(*again), (std::vector<std::string>{"b stdout: new b"}));
}

// The retention, set through the test-only variables: the newest lines within the bound stay,
// whichever bound comes first, pruned as the writer goes and exactly when it closes. Lines come
// in reads of 50 (a row each, 50 lines of 20 bytes and their 49 separators), and go a read at a
// time.
TEST_F(LogsTest, RetentionKeepsTheNewestLinesWithinTheBound) {
  constexpr uint64_t kRead = 50;
  // 50 * 20 + 49 = 1049 bytes for a read.
  constexpr uint64_t kReadBytes = kRead * 20 + kRead - 1;
  struct Case {
    const char* setting;
    uint64_t lines_kept;  // of 5000
  };
  // The setting is a line bound, optionally followed by a byte bound, and whole reads are kept.
  // 1000 lines are exactly 20 reads. 20000 bytes hold 19 reads (19931 bytes), so 950 lines. 8000
  // bytes hold 7 reads (7343 bytes), so 350 lines, well under the 3000 allowed.
  for (const Case& c : {Case{"1000", 1000}, Case{"100000:20000", 950}, Case{"3000:8000", 350}}) {
    SCOPED_TRACE(c.setting);
    ::setenv("KELDORA_TEST_HOOKS", "1", 1);
    ::setenv("KELDORA_TEST_LOG_RETENTION", c.setting, 1);
    // The store has to be closed before its directory is removed, and the variables set before
    // open(), which is when the bound is taken up. Each case thus starts empty and with its own
    // bound.
    db_.reset();
    std::filesystem::remove_all(dir_.path() / "sqlite");
    open();
    ::unsetenv("KELDORA_TEST_LOG_RETENTION");
    ::unsetenv("KELDORA_TEST_HOOKS");
    make_shop();
    const LogRetention bound = db_->log_writer().options().retention;
    std::vector<std::string> lines;
    for (int i = 1; i <= 5000; ++i) lines.push_back(fmt::format("line {:015}", i));
    for (size_t from = 0; from < lines.size(); from += kRead) {
      record("a", "stdout",
             std::vector<std::string_view>(lines.begin() + from, lines.begin() + from + kRead));
      // Checks after every tenth read. This is why the limits below allow 500 lines and 10 reads
      // on top of the bound and its eighth.
      if ((from + kRead) % 500 != 0) continue;
      db_->log_writer().flush();
      const LogTally stored = db_->log_tally("shop", "a").value();
      // Pruned as it goes: never far past the bound.
      EXPECT_LE(stored.lines, bound.max_lines + bound.max_lines / 8 + 500);
      EXPECT_LE(stored.bytes, bound.max_bytes + bound.max_bytes / 8 + 10 * kReadBytes);
    }
    record("b", "stdout", {"another service keeps its own"});
    db_->log_writer().close();
    const LogTally tally = db_->log_tally("shop", "a").value();
    EXPECT_EQ(tally.lines, c.lines_kept);
    // The division comes first and gives the number of reads, each with its own separators: 950 /
    // 50 * 1049 = 19931.
    EXPECT_EQ(tally.bytes, c.lines_kept / kRead * kReadBytes);
    EXPECT_LE(tally.lines, bound.max_lines);
    EXPECT_LE(tally.bytes, bound.max_bytes);
    // On disk: what is kept, and at most one segment (a sixteenth of the byte bound, 64 KiB at
    // least) whose older lines went.
    const uint64_t segment = std::max<uint64_t>(bound.max_bytes / 16, 64 << 10);
    // segment_bytes() also counts the file of b, whose one line has 29 bytes; the 40 makes room
    // for it.
    EXPECT_LE(segment_bytes(), tally.bytes + 40 + segment);
    const auto newest = dispatcher_->call_blocking(
        "query_logs", {{"projectId", "shop"}, {"serviceIds", {"a"}}, {"limit", 10000}});
    ASSERT_TRUE(newest);
    EXPECT_EQ((*newest)["total"], c.lines_kept);
    // The oldest line kept: for 950 lines it is lines[4050], which reads 4051 because the
    // numbering starts at 1.
    EXPECT_EQ((*newest)["lines"].front()["line"], lines[5000 - c.lines_kept]);
    EXPECT_EQ((*newest)["lines"].back()["line"], lines.back());
    EXPECT_EQ(db_->log_tally("shop", "b").value().lines, 1u);
  }
}

}  // namespace
}  // namespace keldora::db
