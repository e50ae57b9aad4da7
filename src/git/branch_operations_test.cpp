// switch_branch and fetch_branches through the dispatcher, on real repositories with a bare
// repository as origin.
#include "git/branch_operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "git/git_test_support.hpp"
#include "runner/captured_run.hpp"

namespace keldora::git {
namespace {

using test::GitCommandTest;
using Lines = std::vector<std::string>;

class SwitchBranchTest : public GitCommandTest {
 protected:
  // origin has main, feature-x and docs-branch; the clone "work" has main with a tracked "docs"
  // directory and a local branch "other".
  void SetUp() override {
    make_origin_and_clone("feature-x");
    sh("mkdir docs && echo text > docs/guide && git add docs && git commit -q -m docs && "
       "git branch other",
       "work");
    env_.clear_git_runs();
  }

  CommandResult switch_to(const std::string& root, const std::string& branch) const {
    return call("switch_branch", {{"payload", {{"gitRoot", root}, {"branch", branch}}}});
  }

  std::string head() const { return git_lines("work", "rev-parse --abbrev-ref HEAD").at(0); }
  Lines stash_list() const { return git_lines("work", "stash list --format=%s"); }
  void edit_readme(const std::string& text) const { sh("echo " + text + " > README", "work"); }
};

TEST_F(SwitchBranchTest, CleanTreeRunsOnlyTheCheckoutAfterTheDirtyCheck) {
  const auto result = switch_to(path("work"), "other");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->is_null());
  EXPECT_EQ(env_.git_runs(), (Lines{"status --porcelain", "checkout other --"}));
  EXPECT_EQ(head(), "other");
}

TEST_F(SwitchBranchTest, DirtyChangesCrossTheSwitch) {
  edit_readme("mine");
  const auto result = switch_to(path("work"), "other");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(head(), "other");
  EXPECT_EQ(read_file("work/README"), "mine");
  EXPECT_EQ(stash_list(), Lines{});
  const auto runs = env_.git_runs();
  EXPECT_NE(std::find(runs.begin(), runs.end(), "stash push -m keldora-auto-stash"), runs.end());
  EXPECT_EQ(runs.back(), "stash pop");
}

TEST_F(SwitchBranchTest, RemoteOnlyBranchIsCreatedTrackingOrigin) {
  // With git's own guessing the first checkout creates it; without, the explicit fallback does.
  for (const bool guess : {true, false}) {
    SCOPED_TRACE(guess ? "checkout.guess on" : "checkout.guess off");
    sh(std::string("git checkout -q main && { git branch -q -D feature-x 2>/dev/null; true; } && "
                   "git config checkout.guess ") +
           (guess ? "true" : "false"),
       "work");
    env_.clear_git_runs();
    const auto result = switch_to(path("work"), "feature-x");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(head(), "feature-x");
    EXPECT_EQ(git_lines("work", "rev-parse --abbrev-ref feature-x@{upstream}"),
              Lines{"origin/feature-x"});
    const auto runs = env_.git_runs();
    const bool fell_back = std::find(runs.begin(), runs.end(),
                                     "checkout -b feature-x origin/feature-x --") != runs.end();
    EXPECT_EQ(fell_back, !guess);
  }
}

TEST_F(SwitchBranchTest, UnknownBranchFailsWithTheFirstCheckoutsMessageAndKeepsChanges) {
  edit_readme("mine");
  // "docs" names a tracked directory but no branch: git must not take it for a path to restore.
  for (const std::string branch : {"nope", "docs"}) {
    const auto result = switch_to(path("work"), branch);
    ASSERT_FALSE(result.has_value()) << branch;
    EXPECT_EQ(result.error(), "Failed to switch branch: fatal: invalid reference: " + branch);
    EXPECT_EQ(head(), "main");
    EXPECT_EQ(read_file("work/README"), "mine");
    EXPECT_EQ(stash_list(), Lines{});
  }
}

TEST_F(SwitchBranchTest, RootAndBranchAreTrimmed) {
  const auto result = switch_to(" \t" + path("work") + "\n", "  other \t");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(head(), "other");
}

TEST_F(SwitchBranchTest, RefusesBadInputBeforeRunningGit) {
  struct Case {
    std::string root;
    std::string branch;
    std::string error;
  };
  const std::string root = path("work");
  const Case cases[] = {
      {"", "other", "Git root is required"},
      {" \t", "", "Git root is required"},  // the root is checked first
      {root, " \n", "Branch name is required"},
      // A leading "-" would reach git as an option: -b creates, --orphan empties the index.
      {root, "-b evil", "Failed to switch branch: invalid branch name"},
      {root, "  --orphan=x", "Failed to switch branch: invalid branch name"},
      {root, "-", "Failed to switch branch: invalid branch name"},
  };
  edit_readme("mine");
  env_.clear_git_runs();
  for (const auto& c : cases) {
    const auto result = switch_to(c.root, c.branch);
    ASSERT_FALSE(result.has_value()) << "branch: " << c.branch;
    EXPECT_EQ(result.error(), c.error) << "root: " << c.root << " branch: " << c.branch;
  }
  EXPECT_EQ(env_.git_runs(), Lines{});
  EXPECT_EQ(head(), "main");
}

TEST_F(SwitchBranchTest, UntrackedOnlyChangesNeverPopAnOlderStashEntry) {
  edit_readme("older work");
  sh("git stash push -q -m older && touch untracked", "work");
  const auto result = switch_to(path("work"), "other");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(head(), "other");
  EXPECT_EQ(stash_list(), Lines{"On main: older"});
  EXPECT_EQ(read_file("work/README"), "hello");
  EXPECT_TRUE(std::filesystem::exists(path("work/untracked")));
}

// The switch happened, but the work did not come back cleanly: that is no plain success, and the
// answer names the entry that keeps it.
TEST_F(SwitchBranchTest, ConflictingPopIsAnErrorNamingTheKeptEntry) {
  sh("git checkout -q other", "work");
  commit_file("work", "README", "theirs");
  sh("git checkout -q main", "work");
  edit_readme("mine");
  const auto result = switch_to(path("work"), "other");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(head(), "other");
  EXPECT_EQ(stash_list(), Lines{"On main: keldora-auto-stash"});
  const std::string entry = git_lines("work", "rev-parse refs/stash").at(0).substr(0, 12);
  const std::string expected =
      "Switched to other, but the uncommitted changes did not come back cleanly; they are kept "
      "in the stash entry \"keldora-auto-stash\" (" +
      entry + "): CONFLICT (content): Merge conflict in README";
  EXPECT_EQ(result.error(), expected);
}

// Once begun, a switch runs to its end even when Keldora closes meanwhile (here while its first
// git run is held, for longer than the grace a closed run gets); one asked for after the close
// does not begin.
TEST_F(SwitchBranchTest, AClosingKeldoraLetsASwitchUnderWayFinish) {
  edit_readme("mine");
  env_.close_gate();
  auto switching = std::async(std::launch::async, [&] { return switch_to(path("work"), "other"); });
  for (int i = 0; i < 1000 && env_.git_runs().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  runner::close_captured_runs();
  const auto refused = switch_to(path("work"), "feature-x");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  env_.open_gate();
  const auto result = switching.get();
  EXPECT_TRUE(runner::wait_for_finishing_work(std::chrono::milliseconds(0)));
  runner::reopen_captured_runs();

  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(head(), "other");
  EXPECT_EQ(read_file("work/README"), "mine");
  EXPECT_EQ(stash_list(), Lines{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Failed to execute git checkout");
  const auto runs = env_.git_runs();
  EXPECT_EQ(std::count(runs.begin(), runs.end(), "checkout feature-x --"), 0);
}

TEST_F(SwitchBranchTest, MissingRootCannotRunTheCheckout) {
  const auto result = switch_to(path("gone"), "other");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to execute git checkout");
}

class FetchBranchesTest : public GitCommandTest {
 protected:
  CommandResult fetch(const std::string& root) const {
    return call("fetch_branches", {{"gitRoot", root}});
  }
};

TEST_F(FetchBranchesTest, OriginHeadLeadsThenMainAndMasterThenTheRestIgnoringCase) {
  make_origin_and_clone("develop master alpha Zed feature/x");
  sh("git remote set-head origin develop", "work");
  // After the clone, origin gains "late" and loses "alpha": the fetch must see both.
  sh("git push -q origin main:late :alpha", "seed");

  const auto result = fetch(" " + path("work") + " ");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Json({"develop", "main", "master", "feature/x", "late", "Zed"}));
}

TEST_F(FetchBranchesTest, WithoutOriginHeadMainLeads) {
  make_origin_and_clone("feature");
  sh("git remote set-head origin -d && git checkout -q -b aardvark", "work");
  const auto result = fetch(path("work"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Json({"main", "aardvark", "feature"}));
}

// A fetch that fails (the remote is gone, a login refused) is logged, and the picker still gets
// the branches the repository knows.
TEST_F(FetchBranchesTest, AFailedFetchLeavesTheBranchesAlreadyKnown) {
  make_origin_and_clone("feature");
  sh("git remote set-url origin ../gone.git && git branch local-only", "work");
  const auto result = fetch(path("work"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, Json({"main", "feature", "local-only"}));
}

TEST_F(FetchBranchesTest, DirectoriesWithoutARepository) {
  sh("mkdir plain");
  const auto plain = fetch(path("plain"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(*plain, Json::array());
  EXPECT_EQ(fetch(path("missing")).error(), "Failed to list remote branches");
  EXPECT_EQ(fetch("  ").error(), "Git root is required");
}

}  // namespace
}  // namespace keldora::git
