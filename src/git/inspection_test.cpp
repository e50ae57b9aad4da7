// get_git_info through the dispatcher, on real repositories.
#include "git/inspection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "git/git_test_support.hpp"

namespace keldora::git {
namespace {

using test::GitCommandTest;

class GetGitInfoTest : public GitCommandTest {
 protected:
  Json info(const std::string& directory) const {
    auto result = call("get_git_info", {{"directory", directory}});
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(Json("error"));
  }
};

TEST_F(GetGitInfoTest, MergesLocalAndRemoteBranchesInPickerOrder) {
  // Local Alpha, master, zeta; remote origin/HEAD, origin/main, origin/zeta.
  sh("git init -q --bare -b main origin.git && git init -q -b master work");
  commit_file("work", "README", "hello");
  sh("git remote add origin ../origin.git && git push -q origin master:main master:zeta && "
     "git remote set-head origin main && git branch Alpha && git branch zeta",
     "work");

  const Json json = info(path("work"));
  const Json expected = {{"gitRoot", path("work")},
                         {"currentBranch", "master"},
                         {"branches", {"main", "master", "Alpha", "zeta"}},
                         {"isDirty", false}};
  EXPECT_EQ(json.dump(), expected.dump());  // text comparison: key order included
}

TEST_F(GetGitInfoTest, RemoteOnlyBranchesAppearWithAndWithoutOriginHead) {
  make_origin_and_clone("feature/x Zed");
  const Json with_head = info(path("work"));
  EXPECT_EQ(with_head["branches"], Json({"main", "feature/x", "Zed"}));

  sh("git remote set-head origin -d", "work");
  EXPECT_EQ(info(path("work"))["branches"], Json({"main", "feature/x", "Zed"}));
}

TEST_F(GetGitInfoTest, UntrackedFileMakesTheTreeDirty) {
  make_origin_and_clone();
  EXPECT_EQ(info(path("work"))["isDirty"], false);
  sh("touch new-file", "work");
  EXPECT_EQ(info(path("work"))["isDirty"], true);
}

// A look at the repository never rewrites the index: that takes index.lock, and a `git commit` of
// the user's at that moment would fail on it. With a file touched since the index was written,
// `git status` would otherwise refresh the index and write it back.
TEST_F(GetGitInfoTest, LooksNeverRewriteTheIndex) {
  make_origin_and_clone();
  sh("touch -m -d '1 hour ago' README", "work");
  const std::string index = path("work/.git/index");
  struct stat before = {};
  ASSERT_EQ(::stat(index.c_str(), &before), 0);
  EXPECT_EQ(info(path("work"))["isDirty"], false);
  struct stat after = {};
  ASSERT_EQ(::stat(index.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

TEST_F(GetGitInfoTest, DetachedHeadShowsTheTagOrTheShortCommit) {
  make_origin_and_clone();
  commit_file("work", "second", "2");
  sh("git tag v1.0 HEAD~1 && git checkout -q --detach v1.0", "work");
  EXPECT_EQ(info(path("work"))["currentBranch"], "v1.0");

  // Past the tag, describe names the distance from it; without any tag, the short commit.
  sh("git checkout -q --detach main", "work");
  EXPECT_EQ(info(path("work"))["currentBranch"].get<std::string>().rfind("v1.0-1-g", 0), 0u);
  sh("git tag -d v1.0 && git rev-parse --short HEAD > ../short", "work");
  EXPECT_EQ(info(path("work"))["currentBranch"], read_file("short"));
}

TEST_F(GetGitInfoTest, SubdirectoryReportsTheTopLevelAndInputIsTrimmed) {
  make_origin_and_clone();
  sh("mkdir -p work/api/src");
  const Json json = info(" \t" + path("work/api/src") + "\n ");
  EXPECT_EQ(json["gitRoot"], path("work"));
  EXPECT_EQ(json["currentBranch"], "main");
}

TEST_F(GetGitInfoTest, NoRepositoryGivesNull) {
  sh("mkdir plain");
  EXPECT_TRUE(info(path("plain")).is_null());
  EXPECT_TRUE(info(path("missing")).is_null());

  env_.clear_git_runs();
  EXPECT_TRUE(info(" \t\n").is_null());
  EXPECT_TRUE(info("").is_null());
  EXPECT_TRUE(env_.git_runs().empty()) << "blank directories must not run git";
}

TEST_F(GetGitInfoTest, ArgumentErrorsComeBeforeAnyGitRun) {
  env_.clear_git_runs();
  EXPECT_EQ(call("get_git_info", Json::object()).error(),
            "invalid args `directory` for command `get_git_info`: missing required key directory");
  EXPECT_FALSE(call("get_git_info", {{"directory", 7}}).has_value());
  EXPECT_TRUE(env_.git_runs().empty());
}

}  // namespace
}  // namespace keldora::git
