// get_project_git_info through the dispatcher, with a real database and real repositories.
#include "git/project_git_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/database.hpp"
#include "git/git_commands.hpp"
#include "git/git_test_support.hpp"

namespace keldora::git {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Each test gets a new database in a temporary directory and a dispatcher with the git commands
// registered on it. The tests call by command name, so argument decoding and the JSON form of the
// answer are checked along with the inspection.
class ProjectGitInfoTest : public test::GitTest {
 protected:
  void SetUp() override {
    auto opened = db::Database::initialise(data_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    database_ = std::move(*opened);
    // Takes the opened database, so it must come after the ASSERT above, which leaves SetUp when
    // opening failed.
    register_git_commands(dispatcher_, *database_);
    auto project = database_->create_project({.name = "Shop", .description = std::nullopt});
    ASSERT_TRUE(project.has_value()) << project.error().display();
    project_id_ = project->project.id;
  }

  // Adds a service; `directory` relative to the temporary directory, or none.
  std::string add_service(const std::string& name, std::optional<std::string> directory) {
    auto service = database_->create_service(
        {.project_id = project_id_,
         .name = name,
         .description = std::nullopt,
         .commands = {"npm run dev"},
         .directory = directory ? std::optional<std::string>(path(*directory)) : std::nullopt,
         .port = std::nullopt,
         .readiness = std::nullopt,
         .restart = std::nullopt,
         .env = {},
         .env_file = std::nullopt,
         .depends_on = {}});
    // ASSERT macros work only in functions returning void, so a failure is recorded with EXPECT
    // and the caller gets an empty id.
    EXPECT_TRUE(service.has_value()) << service.error().display();
    return service ? service->id : std::string();
  }

  CommandResult project_info(const std::string& project_id) const {
    return dispatcher_.call_blocking("get_project_git_info", {{"projectId", project_id}});
  }

  // Members are destroyed in reverse order: the dispatcher before the pool it was built with, and
  // the database before the directory it was opened in.
  testing::TempDir data_;
  std::unique_ptr<db::Database> database_;
  TaskPool pool_;
  Dispatcher dispatcher_{pool_};
  std::string project_id_;
};

TEST_F(ProjectGitInfoTest, ServicesInOneRepositoryShareItsBranch) {
  make_origin_and_clone("develop");
  // `plain` lies beside the clone, not in it: its service has a directory but no repository, so it
  // is listed with a null git.
  sh("mkdir work/api work/web plain");
  sh("git checkout -q develop", "work");
  const std::string api = add_service("api", "work/api");
  const std::string web = add_service("web", "work/web");
  const std::string plain = add_service("plain", "plain");
  // Has no directory, so it is missing from the answer and costs no git run: the three root
  // lookups expected below belong to api, web and plain.
  add_service("no dir", std::nullopt);
  // Forgets the runs of the setup, so that the list checked at the end holds only what the command
  // starts.
  env_.clear_git_runs();

  // The blanks around the id must be trimmed before the project is looked up.
  const auto result = project_info("  " + project_id_ + "\t");
  ASSERT_TRUE(result.has_value()) << result.error();
  const Json git = {{"gitRoot", path("work")},
                    {"currentBranch", "develop"},
                    {"branches", {"main", "develop"}},
                    {"isDirty", false}};
  // Entries follow the project's own service order, whatever the store makes it.
  Json services = Json::array();
  const auto stored = database_->project_option(project_id_);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  for (const auto& service : (*stored)->project.services) {
    if (service.id == api || service.id == web)
      services.push_back({{"serviceId", service.id}, {"git", git}});
    if (service.id == plain) services.push_back({{"serviceId", plain}, {"git", nullptr}});
  }
  // In a braced Json list, a list made only of pairs that start with a string becomes an object,
  // other lists become arrays: {{root, {api, web}}} is one key with an array of two ids.
  const Json expected = {
      {"isMonorepo", true},        {"sharedGitRoot", path("work")},
      {"sharedBranch", "develop"}, {"sharedBranches", {"main", "develop"}},
      {"services", services},      {"gitRootToServices", {{path("work"), {api, web}}}},
  };
  EXPECT_EQ(result->dump(), expected.dump());  // text comparison: key order included

  // The root is resolved per service, but inspected once for both services in it.
  EXPECT_EQ(env_.git_runs(), (Lines{"rev-parse --show-toplevel", "rev-parse --abbrev-ref HEAD",
                                    "branch --format=%(refname:short)",
                                    "branch -r --format=%(refname:short)", "status --porcelain",
                                    "rev-parse --show-toplevel", "rev-parse --show-toplevel"}));
}

TEST_F(ProjectGitInfoTest, ServicesInTwoRepositoriesHaveNoSharedState) {
  // The branch names differ, so an answer mixed up between the two repositories would show in
  // currentBranch.
  sh("git init -q -b main one && git init -q -b trunk two");
  // Without a commit, HEAD names nothing yet and rev-parse --abbrev-ref HEAD fails, so each
  // repository gets one.
  commit_file("one", "a", "1");
  commit_file("two", "b", "2");
  const std::string first = add_service("first", "one");
  const std::string second = add_service("second", "two");

  const auto result = project_info(project_id_);
  ASSERT_TRUE(result.has_value()) << result.error();
  // Two groups came out, so the shared fields keep their empty values: null for the root and the
  // branch, but an empty array for the branches.
  EXPECT_EQ((*result)["isMonorepo"], false);
  EXPECT_TRUE((*result)["sharedGitRoot"].is_null());
  EXPECT_TRUE((*result)["sharedBranch"].is_null());
  EXPECT_EQ((*result)["sharedBranches"], Json::array());
  // Index 1 relies on the service added second also coming second in the project.
  EXPECT_EQ((*result)["services"][1]["git"]["currentBranch"], "trunk");
  EXPECT_EQ((*result)["gitRootToServices"],
            Json({{path("one"), {first}}, {path("two"), {second}}}));
}

TEST_F(ProjectGitInfoTest, ServicesWithoutDirectoriesAreLeftOut) {
  add_service("api", std::nullopt);
  add_service("web", std::nullopt);
  env_.clear_git_runs();
  const auto result = project_info(project_id_);
  ASSERT_TRUE(result.has_value()) << result.error();
  // With no groups at all, gitRootToServices must still be written as an empty object, not as an
  // array or null.
  EXPECT_EQ(result->dump(), R"({"isMonorepo":false,"sharedGitRoot":null,"sharedBranch":null,)"
                            R"("sharedBranches":[],"services":[],"gitRootToServices":{}})");
  // Without a directory there is nothing to resolve, so not even a root lookup runs.
  EXPECT_EQ(env_.git_runs(), Lines{});
}

TEST_F(ProjectGitInfoTest, OverlappingCallsForOneProjectShareOneInspection) {
  sh("git init -q -b main repo && mkdir repo/api");
  commit_file("repo", "a", "1");
  add_service("api", "repo/api");
  env_.clear_git_runs();

  // The first call is held inside its first git run; a second call for the same project arrives
  // meanwhile (through the pool, as a second poll would) and is given time to start git of its
  // own, which it must not.
  env_.close_gate();
  // The callbacks write to these locals by reference, and only the two get() calls below make sure
  // that both have run. Until then nothing may leave the test early, so the check in between is an
  // EXPECT; an ASSERT could return with a callback still to come.
  std::promise<CommandResult> first, second;
  dispatcher_.call("get_project_git_info", {{"projectId", project_id_}},
                   [&](CommandResult r) { first.set_value(std::move(r)); });
  // Waits at most 1000 × 10 ms = 10 s for the first run to be recorded; from then on the first
  // call is known to be in flight.
  for (int i = 0; i < 1000 && env_.git_runs().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(env_.git_runs(), Lines{"rev-parse --show-toplevel"});
  // The leading space makes the two raw ids differ, so the calls can share a run only if the
  // trimmed id is the key.
  dispatcher_.call("get_project_git_info", {{"projectId", " " + project_id_}},
                   [&](CommandResult r) { second.set_value(std::move(r)); });
  std::this_thread::sleep_for(300ms);
  env_.open_gate();

  const CommandResult a = first.get_future().get();
  const CommandResult b = second.get_future().get();
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->dump(), b->dump());
  // One root lookup and one inspection served both answers; a second run of the job would have
  // doubled the list.
  EXPECT_EQ(env_.git_runs(), (Lines{"rev-parse --show-toplevel", "rev-parse --abbrev-ref HEAD",
                                    "branch --format=%(refname:short)",
                                    "branch -r --format=%(refname:short)", "status --porcelain"}));

  // Once it has answered, the next call inspects afresh.
  env_.clear_git_runs();
  ASSERT_TRUE(project_info(project_id_).has_value());
  // Five is the cost of one service in one repository: the root lookup plus the four runs of the
  // inspection. An answer kept from before would give 0.
  EXPECT_EQ(env_.git_runs().size(), 5u);
}

TEST_F(ProjectGitInfoTest, UnknownProjectIsAnError) {
  EXPECT_EQ(project_info("no-such-project").error(), "Project not found");
  // A blank id passes decoding, since it is a string, and gets the same answer as an unknown one;
  // only the missing key below is an argument error.
  EXPECT_EQ(project_info("   ").error(), "Project not found");
  EXPECT_EQ(dispatcher_.call_blocking("get_project_git_info", Json::object()).error(),
            "invalid args `projectId` for command `get_project_git_info`: missing required key "
            "projectId");
}

}  // namespace
}  // namespace keldora::git
