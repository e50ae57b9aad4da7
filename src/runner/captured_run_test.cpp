#include "runner/captured_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "lib/errno_text.hpp"
#include "testing/testing.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;

// The pid a command wrote into `path`, once it is there (0 if it never comes).
int pid_in(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    if (int pid = 0; in >> pid) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Commands that keep running after both outputs are closed, or whose outputs outlive them: the
// deadline and a close must still end them, with their whole group, in about the grace period
// rather than when the command would have ended (45 s).
TEST(CapturedRun, DeadlineAndCloseHoldWhateverHappensToTheOutputs) {
  struct Case {
    const char* why;
    const char* command;  // LEADER and OTHER: files for the shell's pid and a second one
    std::chrono::milliseconds deadline;
    bool close_runs;
    RunEnding ending;
  };
  const Case cases[] = {
      {"a plain command ends by itself", "echo $$ > LEADER; echo hi", 60s, false,
       RunEnding::kExited},
      {"a command that closes both outputs, then runs on",
       "echo $$ > LEADER; exec >/dev/null 2>&1; sleep 45", 200ms, false, RunEnding::kDeadline},
      {"a child in a session of its own holds the outputs after the leader exited",
       "echo $$ > LEADER; setsid sleep 45 & echo $! > OTHER", 200ms, false, RunEnding::kDeadline},
      {"shutdown closes the runs of a command that closed its outputs",
       "echo $$ > LEADER; exec >/dev/null 2>&1; sleep 45", 60s, true, RunEnding::kCancelled},
  };
  for (const Case& c : cases) {
    const keldora::testing::TempDir dir;
    const auto leader_file = dir.path() / "leader";
    const auto other_file = dir.path() / "other";
    std::string command = c.command;
    for (const auto& [name, path] : {std::pair{"LEADER", leader_file}, {"OTHER", other_file}}) {
      if (const auto at = command.find(name); at != std::string::npos) {
        command.replace(at, std::string_view(name).size(), "'" + path.string() + "'");
      }
    }
    std::future<void> closer;
    if (c.close_runs) {
      closer = std::async(std::launch::async, [&] {
        if (pid_in(leader_file) != 0) std::this_thread::sleep_for(100ms);
        close_captured_runs();
      });
    }
    const auto began = std::chrono::steady_clock::now();
    const auto run = run_captured({.program = "sh", .args = {"-c", command}},
                                  {.deadline = c.deadline, .grace = 1s});
    const auto took = std::chrono::steady_clock::now() - began;
    if (closer.valid()) {
      closer.get();
      reopen_captured_runs();
    }
    if (std::filesystem::exists(other_file)) {
      ::kill(pid_in(other_file), SIGKILL);  // out of the group's reach by design
    }

    ASSERT_TRUE(run) << c.why << ": " << errno_text(run.error());
    EXPECT_EQ(run->ending, c.ending) << c.why;
    EXPECT_LT(took, 10s) << c.why;
    if (c.ending == RunEnding::kExited) {
      EXPECT_EQ(run->out, "hi\n") << c.why;
    }
    const int leader = pid_in(leader_file);
    ASSERT_NE(leader, 0) << c.why;
    // The group was sent SIGKILL before the run returned; its members may take a moment to go.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !keldora::testing::process_group_alive(leader);
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << c.why;
  }
}

// A change that must not stop half way starts and runs on while runs are closed; other runs are
// refused, and so is finishing work that has not begun yet.
TEST(CapturedRun, RunsLeftToFinishOutliveAClose) {
  const CaptureLimits finish{.on_close = OnClose::kFinish};
  auto in_flight = std::async(std::launch::async, [&] {
    return run_captured({.program = "sh", .args = {"-c", "sleep 0.5; echo done"}}, finish);
  });
  std::this_thread::sleep_for(100ms);
  {
    auto work = FinishingWork::begin();
    ASSERT_TRUE(work);
    close_captured_runs();
    EXPECT_FALSE(wait_for_finishing_work(0ms));
    const auto started = run_captured({.program = "echo", .args = {"after"}}, finish);
    const auto refused = run_captured({.program = "echo", .args = {"after"}});
    const auto second = FinishingWork::begin();
    ASSERT_TRUE(started) << errno_text(started.error());
    EXPECT_EQ(started->out, "after\n");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ECANCELED);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ECANCELED);
  }
  EXPECT_TRUE(wait_for_finishing_work(0ms));
  const auto run = in_flight.get();
  reopen_captured_runs();
  ASSERT_TRUE(run) << errno_text(run.error());
  EXPECT_EQ(run->ending, RunEnding::kExited);
  EXPECT_EQ(run->out, "done\n");
}

}  // namespace
}  // namespace keldora::runner
