#include "git/git_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "git/git_test_support.hpp"
#include "git/login_environment.hpp"

namespace keldora::git {
namespace {

using test::GitTest;

class GitRunnerTest : public GitTest {
 protected:
  void SetUp() override { sh("git init -q -b main repo && mkdir repo/sub"); }
};

TEST_F(GitRunnerTest, RunsInTheDirectoryAfterSourcingTheShellConfiguration) {
  // The test .bashrc exports GIT_EDITOR and then changes to "/".
  const auto editor = run_git_command(path("repo"), {"var", "GIT_EDITOR"});
  ASSERT_TRUE(editor.has_value()) << editor.error().message();
  EXPECT_TRUE(editor->succeeded());
  EXPECT_EQ(editor->out, std::string(test::kRcMarker) + "\n");

  const auto prefix = run_git_command(path("repo/sub"), {"rev-parse", "--show-prefix"});
  ASSERT_TRUE(prefix.has_value());
  EXPECT_EQ(prefix->out, "sub/\n");
}

TEST_F(GitRunnerTest, EveryArgumentReachesGitAsOneWord) {
  // rev-parse --sq-quote prints its arguments back, each quoted: any shell interpretation (word
  // splitting, substitution, globbing) would show in the echo.
  const auto run = run_git_command(
      path("repo"), {"rev-parse", "--sq-quote", "a b", "it's", "$(echo x)", "*", "", "-n"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out, " 'a b' 'it'\\''s' '$(echo x)' '*' '' '-n'\n");
}

TEST_F(GitRunnerTest, CapturesBothStreamsAndTheExitCode) {
  const auto run = run_git_command(path("repo"), {"rev-parse", "--verify", "no-such-ref"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->exit_code, 128);
  EXPECT_FALSE(run->succeeded());
  EXPECT_EQ(run->out, "");
  EXPECT_NE(run->err_text().find("fatal"), std::string::npos) << run->err_text();
}

TEST_F(GitRunnerTest, DecodesInvalidUtf8Lossily) {
  const auto run = run_git_command(path("repo"), {"rev-parse", "--sq-quote", "caf\xC3\xA9\xFF"});
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out_text(), " 'caf\u00E9\uFFFD'\n");
}

TEST_F(GitRunnerTest, LargeOutputOnBothStreamsDoesNotStall) {
  // A shell alias writes more than a pipe holds to each stream, stderr first.
  const auto run = run_git_command(
      path("repo"),
      {"-c", "alias.spew=!head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero", "spew"});
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->succeeded());
  EXPECT_EQ(run->out.size(), 200000u);
  EXPECT_EQ(run->err.size(), 300000u);
}

TEST_F(GitRunnerTest, MissingDirectoryIsALaunchError) {
  const auto run = run_git_command(path("no-such-dir"), {"status"});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().value(), ENOENT);
}

TEST_F(GitRunnerTest, LeavesNoDescriptorsOrChildrenBehind) {
  const int descriptors = testing::open_descriptor_count();
  const int children = testing::child_process_count();
  for (int i = 0; i < 5; ++i) {
    (void)run_git_command(path("repo"), {"status", "--porcelain"});
    (void)run_git_command(path("no-such-dir"), {"status"});
  }
  EXPECT_EQ(testing::open_descriptor_count(), descriptors);
  EXPECT_EQ(testing::child_process_count(), children);
}

TEST_F(GitRunnerTest, ChangesToTheShellConfigurationReachTheNextRun) {
  // The login environment is reused between runs, but never past a change of the configuration
  // file. A git alias starting with "!" runs a shell that shows the variable.
  const auto rc = env_.home() / ".bashrc";
  const auto original = std::filesystem::last_write_time(rc);
  std::string saved;
  {
    std::ifstream in(rc);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  const auto probe = [&] {
    const auto run =
        run_git_command(path("repo"), {"-c", "alias.probe=!echo \"[$KELDORA_PROBE]\"", "probe"});
    return run ? run->out : run.error().message();
  };
  // Each rewrite gets a later time of its own: one within the file system's clock granularity
  // must still count as a change.
  int step = 0;
  const auto rewrite = [&](const std::string& text) {
    std::ofstream(rc, std::ios::trunc) << text;
    std::filesystem::last_write_time(rc, original + std::chrono::seconds(++step));
  };
  for (const std::string value : {"one", "two"}) {
    rewrite(saved + "export KELDORA_PROBE=" + value + "\n");
    EXPECT_EQ(probe(), "[" + value + "]\n") << value;
  }
  rewrite(saved);
  EXPECT_EQ(probe(), "[]\n");
}

TEST(FindProgram, SearchesThePathLikeTheShell) {
  const testing::TempDir dir;
  testing::run_or_fail(
      "cd '" + dir.path().string() +
      "' && mkdir -p a b/tool c run/rel && touch a/tool && printf '#!/bin/sh\\n' "
      "> c/tool && chmod +x c/tool && cp c/tool run/rel/tool && cp c/tool run/tool");
  const std::string root = dir.path().string();
  const std::string run = root + "/run";
  struct Case {
    std::string path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      // Not executable, then a directory of that name: both passed over.
      {root + "/a:" + root + "/b:" + root + "/c", root + "/c/tool"},
      // A relative entry counts from where the program will run, an empty one is that directory.
      {"rel:" + root + "/c", run + "/rel/tool"},
      {root + "/a::" + root + "/c", run + "/./tool"},
      {root + "/a", std::nullopt},
      {"", run + "/./tool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_program("tool", c.path, run), c.found) << c.path;
  }
}

}  // namespace
}  // namespace keldora::git
