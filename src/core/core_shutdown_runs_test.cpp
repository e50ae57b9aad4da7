// A core closing while a git run and a one-off command hang: shutdown ends both process groups,
// answers both calls, and leaves no process behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "db/database.hpp"
#include "testing/testing.hpp"

namespace keldora {
namespace {

using namespace std::chrono_literals;

class CoreShutdownRunsTest : public ::testing::Test {
 protected:
  CoreShutdownRunsTest() {
    // A git that never answers (as `git fetch` on a dead network): it records its own pid and
    // that of a child it waits for, so the test can look for both afterwards.
    const auto bin = home_.path() / "bin";
    std::filesystem::create_directory(bin);
    {
      std::ofstream git(bin / "git");
      git << "#!/bin/sh\necho $$ >> '" << pids_.string() << "'\nsleep 1000 &\necho $! >> '"
          << pids_.string() << "'\nwait\n";
    }
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    std::ofstream(home_.path() / ".bashrc") << "export PATH='" << bin.string() << "':\"$PATH\"\n";
    // Before the core's threads exist, so nothing reads the environment concurrently.
    ::setenv("SHELL", "bash", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    auto core = Core::open({.data_dir = data_.path(), .events = &sink_});
    if (!core) ADD_FAILURE() << core.error();
    core_ = std::move(*core);
  }

  [[nodiscard]] std::vector<int> recorded_pids() const {
    std::ifstream in(pids_);
    std::vector<int> pids;
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  keldora::testing::RecordingSink sink_;
  keldora::testing::TempDir home_;
  keldora::testing::TempDir data_;
  keldora::testing::TempDir project_dir_;
  std::filesystem::path pids_ = home_.path() / "pids";
  std::unique_ptr<Core> core_;
};

TEST_F(CoreShutdownRunsTest, ClosingEndsHungGitAndOneOffRunsAndLeavesNoProcess) {
  ASSERT_TRUE(core_);
  auto& db = core_->context().db;
  auto project = db.create_project({.name = "Shop", .description = std::nullopt});
  ASSERT_TRUE(project.has_value());
  ASSERT_TRUE(db.create_service({.project_id = project->project.id,
                                 .name = "api",
                                 .description = std::nullopt,
                                 .commands = {"npm run dev"},
                                 .directory = project_dir_.path().string(),
                                 .port = std::nullopt,
                                 .readiness = std::nullopt,
                                 .restart = std::nullopt,
                                 .env = {},
                                 .env_file = std::nullopt,
                                 .depends_on = {}})
                  .has_value());

  auto git_reply = std::make_shared<std::promise<CommandResult>>();
  auto one_off_reply = std::make_shared<std::promise<CommandResult>>();
  core_->dispatcher().call("get_project_git_info", {{"projectId", project->project.id}},
                           [git_reply](CommandResult r) { git_reply->set_value(std::move(r)); });
  core_->dispatcher().call(
      "run_terminal_command",
      {{"payload", {{"command", "echo $$ >> '" + pids_.string() + "'; yes > /dev/null"}}}},
      [one_off_reply](CommandResult r) { one_off_reply->set_value(std::move(r)); });
  // Both are under way once git and the one-off shell have recorded themselves.
  for (int i = 0; i < 1000 && recorded_pids().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(recorded_pids().size(), 3u);

  // Without the ending of runs this would wait for a thousand seconds; the bound only keeps a
  // failing test from hanging.
  auto closed = std::make_shared<std::promise<void>>();
  std::thread([closed, core = std::move(core_)]() mutable {
    core.reset();
    closed->set_value();
  }).detach();
  ASSERT_EQ(closed->get_future().wait_for(60s), std::future_status::ready)
      << "the core did not close";

  EXPECT_EQ(git_reply->get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(one_off_reply->get_future().wait_for(0s), std::future_status::ready);
  for (const int pid : recorded_pids()) {
    EXPECT_FALSE(keldora::testing::process_alive(pid)) << "pid " << pid;
  }
}

}  // namespace
}  // namespace keldora
