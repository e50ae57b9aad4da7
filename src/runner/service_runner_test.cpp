// The registry and the five commands: errors, stopping whole process groups, shutdown, deletes
// and leaks over many cycles.
#include "runner/service_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner_fixture.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::is_log;
using testing::is_status;
using testing::RunnerTest;

// Ignores SIGINT and SIGTERM, starts two grandchildren in its group, prints its group id.
const std::string kStubborn = "bash -c 'trap \"\" INT TERM; sleep 300 & sleep 300 & echo $$; wait'";

class ServiceRunnerTest : public RunnerTest {
 protected:
  // Starts a stubborn service and returns its process group id once it runs.
  int start_stubborn(const std::string& id) {
    start(id);
    const auto is_pgid = [&](const testing::Event& e) {
      return e.name == "service-log" && e.payload["serviceId"] == id &&
             e.payload["stream"] == "stdout";
    };
    EXPECT_TRUE(sink_.wait_for(is_pgid));
    for (const auto& e : sink_.events())
      if (is_pgid(e)) return std::stoi(e.payload["line"].get<std::string>());
    return -1;
  }
  Json running() { return call("list_running_services", {{"projectId", project_id_}}); }
};

TEST_F(ServiceRunnerTest, StopLeavesNoProcessOfTheGroup) {
  const std::string id = add_service({kStubborn});
  const int pgid = start_stubborn(id);
  ASSERT_GT(pgid, 1);
  const auto began = Clock::now();
  stop(id);
  const auto took = Clock::now() - began;
  EXPECT_GE(took, 1200ms) << "interrupt and terminate are ignored; the kill ends it";
  EXPECT_LT(took, 10s);
  // SIGKILL has been sent to the whole group when stop returns; dying takes a moment.
  EXPECT_TRUE(testing::wait_until_group_gone(pgid, 2s));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(running(), Json::array());
  EXPECT_EQ(keldora::testing::child_process_count(), 0);
}

TEST_F(ServiceRunnerTest, StopAllStopsEveryServiceOneAfterAnother) {
  std::vector<int> groups;
  for (int i = 0; i < 3; ++i) groups.push_back(start_stubborn(add_service({kStubborn})));
  EXPECT_EQ(running().size(), 3u);
  runner().stop_all();
  for (const int pgid : groups) EXPECT_TRUE(testing::wait_until_group_gone(pgid, 2s)) << pgid;
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(running(), Json::array());
}

TEST_F(ServiceRunnerTest, ErrorTexts) {
  const std::string id = add_service({"sleep 30"});
  // Blanks around the ids find the service; the events carry the trimmed project id.
  call("start_service", {{"projectId", " " + project_id_ + "\t"}, {"serviceId", " " + id}});
  EXPECT_EQ(try_call("start_service", {{"projectId", project_id_}, {"serviceId", id}}).error(),
            "service is already running");
  EXPECT_EQ(running(), Json::array({id}));
  EXPECT_EQ(try_call("start_service", {{"projectId", project_id_}, {"serviceId", "nope"}}).error(),
            "Service not found");
  EXPECT_EQ(try_call("start_service", {{"projectId", project_id_}}).error(),
            "invalid args `serviceId` for command `start_service`: missing required key serviceId");

  db::Service empty = stored(id);
  empty.id = "empty";
  empty.commands.clear();
  const auto refused = runner().start(project_id_, empty);
  ASSERT_FALSE(refused);
  EXPECT_EQ(display(refused.error()), "service has no commands to execute");
  EXPECT_EQ(running(), Json::array({id}));

  stop(id);
  ASSERT_TRUE(wait_idle());
  for (const auto& e : sink_.events()) EXPECT_EQ(e.payload["projectId"], project_id_);
  EXPECT_EQ(display(RunnerError::kNotRunning), "service is not running");
}

TEST_F(ServiceRunnerTest, StopOfAServiceThatIsNotRunningRepairsItsStatus) {
  const std::string id = add_service({"sleep 30"});
  ASSERT_TRUE(db().set_service_status(project_id_, id, "running"));
  EXPECT_EQ(stop(id), Json());
  EXPECT_EQ(stored(id).status, "stopped");
  EXPECT_EQ(testing::describe(sink_.events().back()),
            "status stopped: Process not detected; marked stopped.");
  // Also for a service the store does not know: the event still goes out.
  EXPECT_EQ(call("stop_service", {{"projectId", project_id_}, {"serviceId", "ghost"}}), Json());
  EXPECT_EQ(sink_.events().back().payload["serviceId"], "ghost");
}

TEST_F(ServiceRunnerTest, DeleteProjectStopsItsRunningServiceFirst) {
  const std::string id = add_service({kStubborn});
  const int pgid = start_stubborn(id);
  EXPECT_EQ(call("delete_project", {{"projectId", " " + project_id_}}), Json());
  EXPECT_TRUE(testing::wait_until_group_gone(pgid, 2s));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(running(), Json::array());
  const auto project = db().project_option(project_id_);
  ASSERT_TRUE(project);
  EXPECT_FALSE(*project) << "the project's rows are gone";
  EXPECT_EQ(try_call("delete_project", {{"projectId", project_id_}}).error(),
            "validation error: Project not found");
}

TEST_F(ServiceRunnerTest, DeleteServiceStopsItIfRunning) {
  const std::string idle_id = add_service({"sleep 30"});
  const std::string busy_id = add_service({kStubborn});
  const int pgid = start_stubborn(busy_id);
  EXPECT_EQ(call("delete_service", {{"projectId", project_id_}, {"serviceId", idle_id}}), Json());
  EXPECT_EQ(call("delete_service", {{"projectId", project_id_}, {"serviceId", busy_id}}), Json());
  EXPECT_TRUE(testing::wait_until_group_gone(pgid, 2s));
  ASSERT_TRUE(wait_idle());
  EXPECT_FALSE(*db().service(project_id_, idle_id));
  EXPECT_FALSE(*db().service(project_id_, busy_id));
  EXPECT_EQ(
      try_call("delete_service", {{"projectId", project_id_}, {"serviceId", busy_id}}).error(),
      "validation error: Service not found");
}

// A process that left the group keeps the output pipe open: the chain waits for it (the service
// stays registered), and closing the core must still end promptly instead of hanging.
TEST_F(ServiceRunnerTest, ShutdownDoesNotHangOnAPipeHeldByAnEscapedProcess) {
  if (!testing::executable_exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
  const std::string id =
      add_service({"sh -c 'setsid sh -c \"echo $$; exec sleep 300\" & exec sleep 300'"});
  start(id);
  const auto escaped = [&](const testing::Event& e) {
    return e.name == "service-log" && e.payload["stream"] == "stdout";
  };
  ASSERT_TRUE(sink_.wait_for(escaped));
  int escaped_pid = 0;
  for (const auto& e : sink_.events())
    if (escaped(e)) escaped_pid = std::stoi(e.payload["line"].get<std::string>());
  ASSERT_GT(escaped_pid, 1);
  stop(id);
  EXPECT_FALSE(wait_idle(300ms)) << "the chain still waits for the escaped process's pipe";
  EXPECT_EQ(running(), Json::array({id}));
  const auto began = Clock::now();
  core_.reset();
  EXPECT_LT(Clock::now() - began, 10s);
  ::kill(escaped_pid, SIGKILL);
}

// Start and stop one service 200 times, stopping it at different points: before its first
// command, during its setup command and (every eighth time) during its long-lived command. No
// pipe, pidfd or eventfd may stay open and no child may be left unreaped.
TEST_F(ServiceRunnerTest, ManyCyclesLeakNoDescriptorsAndNoChildren) {
  const std::string id = add_service({"sleep 0.3", "sleep 30"});
  const int descriptors = keldora::testing::open_descriptor_count();
  const int children = keldora::testing::child_process_count();
  const auto header = is_log("system", "\u2192 [1 of 2] sleep 0.3");
  const auto running_status = is_status("running");
  for (int i = 0; i < 200; ++i) {
    const size_t headers = sink_.count(header);
    const size_t runs = sink_.count(running_status);
    start(id);
    if (i % 8 == 0) {
      ASSERT_TRUE(sink_.wait_for(running_status, runs + 1)) << "cycle " << i;
    } else if (i % 2 == 0) {
      ASSERT_TRUE(sink_.wait_for(header, headers + 1)) << "cycle " << i;
    }
    stop(id);
    ASSERT_TRUE(wait_idle()) << "cycle " << i;
  }
  EXPECT_EQ(keldora::testing::open_descriptor_count(), descriptors);
  EXPECT_EQ(keldora::testing::child_process_count(), children);
}

}  // namespace
}  // namespace keldora::runner
