// A stack of services that depend on each other, with readiness checks and restart policies, run
// by a real core with real processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "runner/runner_fixture.hpp"
#include "runner/test_support.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::RunnerTest;

// Listens on `port` after `delay_s` seconds, then sleeps.
std::string listen_command(uint16_t port, double delay_s) {
  return "python3 -c \"import socket, time; time.sleep(" + std::to_string(delay_s) +
         "); s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
         "s.bind(('127.0.0.1', " +
         std::to_string(port) + ")); s.listen(); print('listening', flush=True); time.sleep(300)\"";
}

class StackTest : public RunnerTest {
 protected:
  RestartTiming restart_timing() override {
    return {.first_delay = 100ms,
            .max_delay = 400ms,
            .reset_after = 60s,
            .window = 30s,
            .max_restarts = 5};
  }
  void SetUp() override {
    if (!testing::executable_exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
    RunnerTest::SetUp();
  }

  std::string add(const std::string& name, Json fields) {
    fields["projectId"] = project_id_;
    fields["name"] = name;
    return call("create_service", {{"payload", fields}})["id"];
  }

  static bool is_phase(const Event& e, const std::string& id, std::string_view phase) {
    return e.name == "service-status" && e.payload["serviceId"] == id &&
           e.payload["phase"] == phase;
  }
  bool wait_phase(const std::string& id, std::string_view phase, size_t count = 1,
                  std::chrono::milliseconds timeout = 30s) {
    return sink_.wait_for([&](const Event& e) { return is_phase(e, id, phase); }, count, timeout);
  }
  // Where the service's first status of `phase` is among all events; SIZE_MAX when missing.
  size_t index_of(const std::string& id, std::string_view phase) {
    const auto events = sink_.events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (is_phase(events[i], id, phase)) return i;
    }
    return SIZE_MAX;
  }
  std::vector<Json> statuses(const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : sink_.events()) {
      if (e.name == "service-status" && e.payload["serviceId"] == id) out.push_back(e.payload);
    }
    return out;
  }
};

// Starting the top of a chain starts the rest, each only once what it depends on is ready: db is
// ready when its port opens (after a setup command and a slow bind), api when it answers HTTP,
// web when it prints its ready line.
TEST_F(StackTest, EachServiceStartsOnlyOnceItsDependenciesAreReady) {
  const uint16_t db_port = keldora::testing::free_port();
  const uint16_t api_port = keldora::testing::free_port();
  const std::string api_url = "http://127.0.0.1:" + std::to_string(api_port) + "/";
  const std::string db = add("db", {{"commands", {"sleep 1", listen_command(db_port, 0.3)}},
                                    {"port", std::to_string(db_port)},
                                    {"readiness", {{"kind", "port"}, {"timeoutSeconds", 20}}}});
  const std::string api = add(
      "api", {{"commands",
               {"exec python3 -m http.server " + std::to_string(api_port) + " --bind 127.0.0.1"}},
              {"dependsOn", {db}},
              {"readiness", {{"kind", "http"}, {"target", api_url}, {"timeoutSeconds", 20}}}});
  const std::string web =
      add("web", {{"commands", {"sleep 0.3; echo 'ready in 12 ms'; exec sleep 300"}},
                  {"dependsOn", {api}},
                  {"readiness", {{"kind", "log"}, {"target", "ready in \\d+ ms"}}}});

  start(web);
  ASSERT_TRUE(wait_phase(web, "running")) << ::testing::PrintToString(statuses(web));

  EXPECT_LT(index_of(db, "running"), index_of(api, "starting"));
  EXPECT_LT(index_of(api, "running"), index_of(web, "starting"));
  // The line that made web ready reaches everyone before its "ready".
  const auto events = sink_.events();
  const auto ready_line = std::ranges::find_if(events, [&](const Event& e) {
    return e.name == "service-log" && e.payload["serviceId"] == web &&
           e.payload["line"] == "ready in 12 ms";
  });
  ASSERT_NE(ready_line, events.end());
  EXPECT_LT(static_cast<size_t>(ready_line - events.begin()), index_of(web, "running"));
  // What each waited for, as the card says it.
  const auto first = [&](const std::string& id, std::string_view phase) {
    for (const auto& s : statuses(id)) {
      if (s["phase"] == phase) return s;
    }
    return Json();
  };
  EXPECT_EQ(first(api, "waiting")["detail"], "db (port " + std::to_string(db_port) + ")");
  EXPECT_EQ(first(web, "waiting")["detail"], "api (" + api_url + ")");
  EXPECT_EQ(first(db, "setup")["step"], 1);
  EXPECT_EQ(first(db, "setup")["steps"], 1);
  EXPECT_EQ(first(db, "checking")["detail"], "port " + std::to_string(db_port));
  EXPECT_EQ(first(db, "checking")["status"], "running");
  EXPECT_GE(first(db, "running")["readyAfterMs"].get<int64_t>(), 1000) << "after its setup";

  // What a listing says (web's line may lag its event by a moment; the others were ready first).
  for (const auto& running : runner().running()) {
    if (running.service_id == web) continue;
    EXPECT_EQ(running.phase, StatusPhase::kRunning) << running.service_id;
  }
  for (const auto& id : {web, api, db}) stop(id);
  ASSERT_TRUE(wait_idle());
}

// A dependency that cannot become ready ends its dependents' wait: one that fails, and one whose
// readiness check times out (which leaves it running, degraded).
TEST_F(StackTest, ADependencyThatCannotBecomeReadyEndsTheWaitOfItsDependents) {
  // Its setup fails, so it never runs (a service without a check is ready once it runs).
  const std::string broken = add("db", {{"commands", {"exit 3", "exec sleep 300"}}});
  const std::string api = add("api", {{"commands", {"echo never"}}, {"dependsOn", {broken}}});
  start(api);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(sequence(api), (std::vector<std::string>{"status stopped",
                                                     "status degraded: not started: db failed"}));

  const uint16_t port = keldora::testing::free_port();
  const std::string silent =
      add("cache", {{"commands", {"exec sleep 300"}},
                    {"port", std::to_string(port)},
                    {"readiness", {{"kind", "port"}, {"timeoutSeconds", 1}}}});
  const std::string worker = add("worker", {{"commands", {"echo never"}}, {"dependsOn", {silent}}});
  start(worker);
  ASSERT_TRUE(wait_phase(worker, "ended"));
  EXPECT_EQ(statuses(worker).back()["message"], "not started: cache failed");
  const Json degraded = statuses(silent).back();
  EXPECT_EQ(degraded["status"], "degraded");
  EXPECT_EQ(degraded["phase"], "error");
  EXPECT_TRUE(degraded["message"].get<std::string>().starts_with("Not ready after 1 s: port " +
                                                                 std::to_string(port)))
      << degraded;
  stop(silent);
  ASSERT_TRUE(wait_idle());
}

// on-failure: a service that exits 1 is started again after a doubling delay, and after five
// restarts within the window it is given up on, with every line of every run kept before it.
TEST_F(StackTest, OnFailureRestartsWithBackoffThenGivesUp) {
  const std::string id =
      add("flaky", {{"commands", {"echo run; exit 1"}}, {"restart", "on-failure"}});
  start(id);
  ASSERT_TRUE(wait_idle());
  std::vector<int64_t> delays;
  std::vector<int64_t> counts;
  for (const auto& s : statuses(id)) {
    if (s["phase"] != "restarting") continue;
    EXPECT_EQ(s["status"], "degraded");
    EXPECT_EQ(s["message"], "Command `echo run; exit 1` failed with exit code 1");
    delays.push_back(s["retryInMs"]);
    counts.push_back(s["restarts"]);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{100, 200, 400, 400, 400}));
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  const auto seq = sequence(id);
  EXPECT_EQ(seq.back(), "status error: stopped restarting after 5 crashes in 2 minutes");
  EXPECT_EQ(std::count(seq.begin(), seq.end(), "log stdout 0/1: run"), 6);
  EXPECT_EQ(statuses(id).back()["phase"], "ended");
  EXPECT_EQ(stored(id).status, "error");
}

// always: a clean exit is restarted too; a stop during the delay ends the service at once.
TEST_F(StackTest, AlwaysRestartsACleanExitAndAStopEndsTheDelay) {
  const std::string id = add("ticker", {{"commands", {"echo tick"}}, {"restart", "always"}});
  start(id);
  ASSERT_TRUE(wait_phase(id, "restarting", 2));
  for (const auto& s : statuses(id)) {
    if (s["phase"] == "restarting") {
      EXPECT_EQ(s["status"], "stopped") << s;
    }
  }
  stop(id);
  ASSERT_TRUE(wait_idle(5s));
  EXPECT_EQ(statuses(id).back()["phase"], "ended");
  EXPECT_EQ(statuses(id).back()["status"], "stopped");
}

}  // namespace
}  // namespace keldora::runner
