// The registry and the five commands: errors, stopping whole process groups, shutdown, deletes
// and leaks over many cycles.
#include "runner/service_runner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A child process named `name` that listens on a free port of the loopback of `family`, until
// the object goes.
class Listener {
 public:
  Listener(int family, const char* name) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, name);
      const int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_storage address{};
      socklen_t size = 0;
      if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        size = sizeof *in6;
      } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *in;
      }
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
          ::listen(s, 1) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size)) {
        ::_exit(1);
      }
      const uint16_t port =
          ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
      (void)!::write(fds[1], &port, sizeof port);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(fds[0]);
  }
  ~Listener() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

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

// A service whose numeric port something already listens on is refused before anything of it
// runs, naming the holder; a text port is never checked.
TEST_F(ServiceRunnerTest, APortInUseRefusesTheStartNamingItsHolder) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    std::optional<Listener> holder(std::in_place, family, "port-holder");
    ASSERT_NE(holder->port(), 0);
    const std::string port = std::to_string(holder->port());
    const Json service = call("create_service", {{"payload",
                                                  {{"projectId", project_id_},
                                                   {"name", family == AF_INET ? "db" : "db6"},
                                                   {"port", port},
                                                   {"commands", {"echo started"}}}}});
    const std::string id = service["id"];
    const auto refused = try_call("start_service", {{"projectId", project_id_}, {"serviceId", id}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Port " + port + " is in use by port-holder (pid " +
                                        std::to_string(holder->pid()) + ")");
    EXPECT_TRUE(sequence(id).empty());
    holder.reset();
    start(id);
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(sequence(id).back(), "status stopped");
  }
}

// When the holder is a process of one of our running services, the refusal names that service.
TEST_F(ServiceRunnerTest, APortHeldByAnotherServiceNamesThatService) {
  if (!runner::testing::executable_exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  uint16_t free_port = 0;
  {
    const Listener probe(AF_INET, "probe");
    free_port = probe.port();
  }
  const std::string port = std::to_string(free_port);
  const auto add = [&](const std::string& name, const std::string& command) {
    return call("create_service", {{"payload",
                                    {{"projectId", project_id_},
                                     {"name", name},
                                     {"port", port},
                                     {"commands", {command}}}}})["id"]
        .get<std::string>();
  };
  const std::string web =
      add("Web",
          "/usr/bin/python3 -c \"import socket, time; s = socket.socket(); "
          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', " +
              port + ")); s.listen(); print('listening', flush=True); time.sleep(300)\"");
  const std::string copy = add("Web copy", "echo never");
  start(web);
  ASSERT_TRUE(sink_.wait_for(is_log("stdout", "listening")));
  const auto refused = try_call("start_service", {{"projectId", project_id_}, {"serviceId", copy}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Port " + port + " is in use by service Web of project Shop");
  // The service itself is refused as running, not as holding its own port.
  const auto again = try_call("start_service", {{"projectId", project_id_}, {"serviceId", web}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "already-running");
  stop(web);
  ASSERT_TRUE(wait_idle());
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
