// The registry and the five commands: errors, stopping whole process groups, shutdown, deletes
// and leaks over many cycles.
#include "runner/service_runner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/runner_fixture.hpp"
#include "testing/testing.hpp"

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

TEST_F(ServiceRunnerTest, StopAllStopsEveryService) {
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

// Descendants that left the group: one through setsid, one through a double fork into a session
// of its own. Both carry the service's marker, so the stop ends them too.
TEST_F(ServiceRunnerTest, StopEndsDescendantsThatLeftTheGroup) {
  if (!testing::executable_exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
  const std::string id =
      add_service({"sh -c 'setsid sh -c \"echo \\$\\$; exec sleep 300\" & "
                   "(setsid sh -c \"echo \\$\\$; exec sleep 301\" &); exec sleep 302'"});
  start(id);
  const auto escaped = [&](const testing::Event& e) {
    return e.name == "service-log" && e.payload["serviceId"] == id &&
           e.payload["stream"] == "stdout";
  };
  ASSERT_TRUE(sink_.wait_for(escaped, 2));
  std::vector<int> pids;
  for (const auto& e : sink_.events())
    if (escaped(e)) pids.push_back(std::stoi(e.payload["line"].get<std::string>()));
  ASSERT_EQ(pids.size(), 2u);
  for (const int pid : pids) ASSERT_EQ(::getsid(pid), pid) << "left the group: " << pid;
  stop(id);
  for (const int pid : pids) EXPECT_TRUE(testing::wait_until_gone(pid, 2s)) << pid;
  ASSERT_TRUE(wait_idle(10s));
  EXPECT_EQ(running(), Json::array());
  for (const int pid : pids) ::kill(pid, SIGKILL);  // only if the stop failed
}

// A process that left the group and dropped the marker (outside Keldora's reach) keeps the
// output pipe open: the service still ends a few seconds after its command.
TEST_F(ServiceRunnerTest, APipeHeldByAnUnreachableProcessDoesNotKeepTheServiceRunning) {
  if (!testing::executable_exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
  const std::string id = add_service(
      {"sh -c 'env -u KELDORA_SERVICE setsid sh -c \"echo \\$\\$; exec sleep 300\" & exec sleep "
       "300'"});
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
  EXPECT_FALSE(testing::process_gone(escaped_pid)) << "nothing marks it as the service's";
  EXPECT_TRUE(wait_idle(15s)) << "the readers give up after the command has ended";
  EXPECT_EQ(running(), Json::array());
  ::kill(escaped_pid, SIGKILL);
}

// The interrupt reaches the long-lived command first, and it gets time to clean up.
TEST_F(ServiceRunnerTest, AServiceThatTrapsInterruptCleansUp) {
  const keldora::testing::TempDir work;
  const std::string id =
      add_service({"bash -c 'trap \"sleep 0.2; echo done > cleaned; exit 0\" INT; echo ready; "
                   "while :; do sleep 0.05; done'"},
                  work.path().string());
  start(id);
  ASSERT_TRUE(sink_.wait_for(is_log("stdout", "ready")));
  stop(id);
  ASSERT_TRUE(wait_idle());
  std::ifstream cleaned(work.path() / "cleaned");
  std::string text;
  EXPECT_TRUE(std::getline(cleaned, text) && text == "done") << "the handler did not run";
}

// A stop during a setup command ends that command's whole group: a grandchild that holds the
// pipe goes with it, the chain ends, and the service can start again.
TEST_F(ServiceRunnerTest, StopDuringASetupCommandEndsItsGroup) {
  const std::string id =
      add_service({"bash -c 'sleep 300 & echo $!; echo installing; wait'", "sleep 300"});
  start(id);
  ASSERT_TRUE(sink_.wait_for(is_log("stdout", "installing")));
  int grandchild = 0;
  for (const auto& e : sink_.events())
    if (e.name == "service-log" && e.payload["stream"] == "stdout" &&
        e.payload["line"] != "installing")
      grandchild = std::stoi(e.payload["line"].get<std::string>());
  ASSERT_GT(grandchild, 1);
  stop(id);
  EXPECT_TRUE(testing::wait_until_gone(grandchild, 2s));
  ASSERT_TRUE(wait_idle(10s));
  EXPECT_EQ(stored(id).status, "stopped");
  EXPECT_EQ(call("start_service", {{"projectId", project_id_}, {"serviceId", id}}), Json());
  stop(id);
  ASSERT_TRUE(wait_idle());
}

// Two starts at once: the registry admits exactly one.
TEST_F(ServiceRunnerTest, ConcurrentStartsAdmitOne) {
  const std::string id = add_service({"sleep 300"});
  for (int round = 0; round < 5; ++round) {
    CommandResult results[2];
    std::thread other([&] {
      results[1] = try_call("start_service", {{"projectId", project_id_}, {"serviceId", id}});
    });
    results[0] = try_call("start_service", {{"projectId", project_id_}, {"serviceId", id}});
    other.join();
    EXPECT_NE(bool(results[0]), bool(results[1])) << "round " << round;
    for (const auto& r : results) {
      if (!r) {
        EXPECT_EQ(r.error(), "service is already running");
      }
    }
    stop(id);
    ASSERT_TRUE(wait_idle());
  }
}

// Until the old chain has wound down, a start is refused; once it has, a start works.
TEST_F(ServiceRunnerTest, StartWhileTheStoppedChainWindsDownIsRefused) {
  const std::string id = add_service({"sleep 300"});
  start(id);
  ASSERT_TRUE(sink_.wait_for(is_status("running")));
  sink_.hold_at(is_log("system", "Process stopped"));
  stop(id);
  ASSERT_TRUE(sink_.wait_held());
  EXPECT_EQ(try_call("start_service", {{"projectId", project_id_}, {"serviceId", id}}).error(),
            "service is already running");
  sink_.release();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(call("start_service", {{"projectId", project_id_}, {"serviceId", id}}), Json());
  stop(id);
  ASSERT_TRUE(wait_idle());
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
