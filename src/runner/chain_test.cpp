// The events and stored statuses of a chain, for each way a chain can end.
#include "runner/chain.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner_fixture.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using testing::is_log;
using testing::is_status;
using testing::RunnerTest;
using Sequence = std::vector<std::string>;

class ChainTest : public RunnerTest {};

// One row of RunsToTheEnd: the commands and directory of a service, the exact events its chain
// must send, in order, and the status that must be left in the database.
struct RunToEndCase {
  const char* why;
  std::vector<std::string> commands;
  std::optional<std::string> directory;  // "<file>": a regular file in the data directory
  Sequence expected;
  const char* stored_status;
};

// Covers chains that end without a stop. The position in a log entry is the zero-based command
// index over the count of commands, while the arrow line counts from one, so the second of three
// commands shows 1/3 and [2 of 3]. The setup status counts setup commands only, which gives "1 of
// 2" for the same three.
TEST_F(ChainTest, RunsToTheEnd) {
  // This path is not created, so the case using it ends before "Starting service...". The path
  // below does exist, gets past that check and fails only at the launch.
  const std::string missing = (data_.path() / "missing").string();
  const std::string file = (data_.path() / "a-file").string();
  // The temporary stream is closed at the end of this statement, so the file is in place before a
  // chain looks at it.
  std::ofstream(file) << "x";
  const RunToEndCase cases[] = {
      {"one command is the long-lived command and exits normally",
       {"echo hello"},
       std::nullopt,
       {"status stopped: Starting service...", "log system 0/1: \u2192 [1 of 1] echo hello",
        "status running", "log stdout 0/1: hello", "log system 0/1: Process exited successfully",
        "status stopped"},
       "stopped"},
      {"a failing middle command ends the chain with its exit code",
       {"echo one", "sh -c 'echo two >&2; exit 2'", "echo three"},
       std::nullopt,
       {"status stopped: Starting service...", "status stopped [setup 1 of 2]",
        "log system 0/3: \u2192 [1 of 3] echo one", "log stdout 0/3: one",
        "status stopped [setup 2 of 2]",
        "log system 1/3: \u2192 [2 of 3] sh -c 'echo two >&2; exit 2'", "log stderr 1/3: two",
        "status degraded: Command `sh -c 'echo two >&2; exit 2'` failed with exit code 2"},
       "degraded"},
      {"a missing directory is one status and nothing else",
       {"echo never"},
       missing,
       {"status degraded: Directory " + missing + " does not exist"},
       "degraded"},
      {"a directory that is a file passes the check and fails the launch",
       {"echo never"},
       file,
       {"status stopped: Starting service...", "log system 0/1: \u2192 [1 of 1] echo never",
        "status degraded: Not a directory", "status degraded: Command `echo never` failed"},
       "degraded"},
      {"a command ended by a signal it was not sent by a stop fails without a code",
       {"sh -c 'kill -9 $$'"},
       std::nullopt,
       {"status stopped: Starting service...", "log system 0/1: \u2192 [1 of 1] sh -c 'kill -9 $$'",
        "status running", "status degraded: Command `sh -c 'kill -9 $$'` failed"},
       "degraded"},
  };
  for (const auto& c : cases) {
    const std::string id = add_service(c.commands, c.directory);
    start(id);
    // An assertion here, since the comparisons below mean nothing while the chain is still sending
    // events.
    ASSERT_TRUE(wait_idle()) << c.why;
    EXPECT_EQ(sequence(id), c.expected) << c.why;
    EXPECT_EQ(stored(id).status, c.stored_status) << c.why;
  }
}

// The service's .env file and its own variables reach every command of the chain, read at each
// start; a file that cannot be read or parsed fails the start, naming the file.
TEST_F(ChainTest, VariablesFromTheEnvFileAndTheServiceReachTheCommands) {
  const std::string dir = data_.path().string();
  // BOTH is set here and in the service's own env, so the value printed shows which source wins.
  // FROM_FILE needs its quotes removed but its inner blank kept.
  std::ofstream(data_.path() / ".env") << "# local\nexport FROM_FILE='a b'\nBOTH=file\n";
  const Json service = call(
      "create_service",
      {{"payload",
        {{"projectId", project_id_},
         {"name", "env"},
         {"directory", dir},
         {"commands", {"printf '%s\\n' \"$BOTH\"", "printf '%s|%s\\n' \"$FROM_FILE\" \"$BOTH\""}},
         {"env", {{"BOTH", "service"}}},
         {"envFile", ".env"}}}});
  const std::string id = service["id"];
  start(id);
  ASSERT_TRUE(wait_idle());
  // The first command is a setup command and the second the long-lived one, so these two counts
  // show that both kinds of command get the variables.
  EXPECT_EQ(sink_.count(is_log("stdout", "service")), 1u);
  EXPECT_EQ(sink_.count(is_log("stdout", "a b|service")), 1u);
  EXPECT_EQ(stored(id).status, "stopped");

  const std::string file = (data_.path() / ".env").string();
  std::ofstream(data_.path() / ".env") << "OK=1\nnot a line\n";
  start(id);
  ASSERT_TRUE(wait_idle());
  // Only the last entry is compared, so what the earlier start of this service reported plays no
  // part.
  EXPECT_EQ(sequence(id).back(),
            "status degraded: Env file " + file + ", line 2: expected KEY=value");

  // With the file gone, opening it fails, and the message ends with the system's error text
  // instead of a line number.
  std::filesystem::remove(data_.path() / ".env");
  start(id);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(sequence(id).back(),
            "status degraded: Env file " + file + " cannot be read: No such file or directory");
  EXPECT_EQ(stored(id).status, "degraded");
}

TEST_F(ChainTest, KeepsCommandsUntrimmedExceptInTheHeader) {
  const std::string id = add_service({"placeholder"});
  db::Service service = stored(id);
  // Only this local copy is changed. It goes straight to the runner below, so the padding reaches
  // the chain whatever is done to commands when a service is stored.
  service.commands = {"  echo padded\t", " sh -c 'exit 3'  "};
  ASSERT_TRUE(runner().start(" " + project_id_ + " ", service));
  ASSERT_TRUE(wait_idle());
  // The arrow line shows the trimmed command, while the failure message quotes it with its blanks.
  EXPECT_EQ(sequence(id),
            (Sequence{"status stopped: Starting service...", "status stopped [setup 1 of 1]",
                      "log system 0/2: \u2192 [1 of 2] echo padded", "log stdout 0/2: padded",
                      "log system 1/2: \u2192 [2 of 2] sh -c 'exit 3'", "status running",
                      "status degraded: Command ` sh -c 'exit 3'  ` failed with "
                      "exit code 3"}));
  for (const auto& e : sink_.events()) {
    EXPECT_EQ(e.payload["projectId"], project_id_) << "the trimmed project id";
    // Status events are checked for the project id only; the command and its index are looked up
    // just in log events.
    if (e.name != "service-log") continue;
    EXPECT_EQ(e.payload["command"], service.commands[e.payload["commandIndex"].get<size_t>()]);
  }
}

TEST_F(ChainTest, StopDuringASetupCommandKillsItAndStartsNothingMore) {
  const std::string id = add_service({"sleep 30", "echo never"});
  start(id);
  // Waiting for this line puts the stop after the point where it would merely cancel the start.
  // The chain must then report "Process stopped" and not "Start cancelled".
  ASSERT_TRUE(sink_.wait_for(is_log("system", "\u2192 [1 of 2] sleep 30")));
  // The 700ms limit used below is shorter than the 750ms a stop allows after SIGINT before it
  // sends SIGTERM, so a call that sat out that first wait would fail the check.
  const auto began = std::chrono::steady_clock::now();
  stop(id);
  // Nothing was in the process slot, so the registry terminated nothing and waited for nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 700ms);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(sequence(id),
            (Sequence{"status stopped: Starting service...", "status stopped [setup 1 of 1]",
                      "log system 0/2: \u2192 [1 of 2] sleep 30", "log system 0/2: Process stopped",
                      "status stopped"}));
  EXPECT_EQ(stored(id).status, "stopped");
  // The sleep would run for 30 seconds, so a count of zero also shows that the chain did not go
  // idle while leaving it behind.
  EXPECT_EQ(keldora::testing::child_process_count(), 0);
}

TEST_F(ChainTest, StopBetweenCommandsCancelsTheStart) {
  const std::string id = add_service({"echo first", "echo never"});
  // Stores a status that differs from "stopped", so that a cancelled start which wrote its own
  // status would be noticed at the end.
  ASSERT_TRUE(db().set_service_status(project_id_, id, "degraded"));
  // Hold the stdout reader at the setup command's line: the command exits and is reaped while
  // the chain waits for its output, and the stop lands in that gap.
  sink_.hold_at(is_log("stdout", "first"));
  start(id);
  ASSERT_TRUE(sink_.wait_held());
  // Polls for at most 1000 times 5ms, about five seconds. The assertion after the loop tells a
  // reaped command from an expired wait.
  for (int i = 0; i < 1000 && keldora::testing::child_process_count() > 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(keldora::testing::child_process_count(), 0);
  // The child count shows only that the command was reaped. This pause gives the chain time to get
  // from there to its wait for the held reader, which no event marks.
  std::this_thread::sleep_for(50ms);
  // The stop must come before the release: once the reader is let go, the chain could start the
  // second command before the stop is seen.
  stop(id);
  sink_.release();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(sequence(id),
            (Sequence{"status stopped: Starting service...", "status stopped [setup 1 of 1]",
                      "log system 0/2: \u2192 [1 of 2] echo first", "log stdout 0/2: first",
                      "status stopped: Start cancelled"}));
  EXPECT_EQ(stored(id).status, "degraded") << "a cancelled start stores nothing";
}

TEST_F(ChainTest, StopRightAfterStartLaunchesNothing) {
  const std::string id = add_service({"echo never"});
  ASSERT_TRUE(db().set_service_status(project_id_, id, "degraded"));
  // The hold is set before the start, because this status is the first one the chain sends and
  // could otherwise slip past.
  sink_.hold_at(is_status("stopped", "Starting service..."));
  start(id);
  ASSERT_TRUE(sink_.wait_held());
  stop(id);
  sink_.release();
  ASSERT_TRUE(wait_idle());
  // No arrow line may appear: the stop was requested while the first status was held, so the chain
  // has to notice it before it announces a command.
  EXPECT_EQ(sequence(id),
            (Sequence{"status stopped: Starting service...", "status stopped: Start cancelled"}));
  EXPECT_EQ(stored(id).status, "degraded");
}

TEST_F(ChainTest, StopDuringTheLongLivedCommand) {
  // The exec replaces the shell with sleep, so the stop acts on one process and not on a shell
  // waiting for a child.
  const std::string id = add_service({"true", "sh -c 'echo up; exec sleep 30'"});
  start(id);
  // The output line proves that the long-lived command is really running; the stop therefore ends
  // in "Process stopped".
  ASSERT_TRUE(sink_.wait_for(is_log("stdout", "up")));
  stop(id);
  ASSERT_TRUE(wait_idle());
  // The stop-requested line is left out of this ordered comparison and counted on its own below,
  // so its place among the other events is not fixed by the test.
  EXPECT_EQ(
      sequence(id, /*drop_stop_requested=*/true),
      (Sequence{"status stopped: Starting service...", "status stopped [setup 1 of 1]",
                "log system 0/2: \u2192 [1 of 2] true",
                "log system 1/2: \u2192 [2 of 2] sh -c 'echo up; exec sleep 30'", "status running",
                "log stdout 1/2: up", "log system 1/2: Process stopped", "status stopped"}));
  EXPECT_EQ(sink_.count(is_log("system", testing::kStopRequestedLine)), 1u);
  EXPECT_EQ(stored(id).status, "stopped");
}

// A stray Latin-1 byte must not end the stream: the rest of a healthy service's output arrives.
TEST_F(ChainTest, InvalidUtf8LineIsReplacedAndReadingGoesOn) {
  // The shell's printf turns the octal escape 351 into the single byte 0xE9, which cannot stand
  // before a newline in valid UTF-8. The thousand numbers after it show whether reading went on.
  const std::string id = add_service({"sh -c \"printf 'caf\\351\\n'; seq 1 1000\""});
  start(id);
  ASSERT_TRUE(wait_idle());
  std::vector<std::string> lines;
  for (const auto& e : sink_.events()) {
    if (e.name == "service-log" && e.payload["stream"] == "stdout")
      lines.push_back(e.payload["line"]);
  }
  // One line from printf and 1000 from seq.
  ASSERT_EQ(lines.size(), 1001u);
  // These three bytes are U+FFFD in UTF-8: the bad byte becomes one replacement character and the
  // text before it is kept.
  EXPECT_EQ(lines[0], "caf\xEF\xBF\xBD");
  // Index 0 holds the printf line, so number i sits at index i. The assertion stops at the first
  // mismatch instead of reporting every later line too.
  for (int i = 1; i <= 1000; ++i) ASSERT_EQ(lines[i], std::to_string(i));
  const Sequence all = sequence(id);
  // The size is unsigned, so the subtraction below would wrap around on a shorter sequence.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "log system 0/1: Process exited successfully");
  EXPECT_EQ(all.back(), "status stopped");
}

}  // namespace
}  // namespace keldora::runner
