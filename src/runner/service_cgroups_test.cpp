// A service is what it runs: with a cgroup per run, and in marker mode, a stop ends what the
// service started (even through setsid) and spares what left the service's cgroup (a browser or
// an editor it launched); and what a running service costs. Each case runs in both modes, on a
// cgroup2 directory of its own (skipped where none can be written).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner/cgroup.hpp"
#include "runner/runner_fixture.hpp"
#include "runner/test_support.hpp"
#include "testing/testing.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using testing::CgroupSandbox;
using testing::is_status;

enum class Mode { kCgroup, kMarker };

class ServiceCgroupTest : public testing::RunnerTest, public ::testing::WithParamInterface<Mode> {
 protected:
  std::string cgroup_root() override {
    return GetParam() == Mode::kCgroup ? sandbox_->path().string() : "none";
  }
  void SetUp() override {
    std::string why;
    sandbox_ = CgroupSandbox::make(why);
    if (!sandbox_) GTEST_SKIP() << why;
    elsewhere_ = sandbox_->path() / "elsewhere";
    ASSERT_EQ(make_cgroup(elsewhere_), 0);
    RunnerTest::SetUp();
  }
  void TearDown() override {
    RunnerTest::TearDown();
    sandbox_.reset();
  }

  // Waits for the pid a helper wrote to `name` in the work directory.
  int pid_from(const std::string& name) {
    const auto path = work_.path() / name;
    for (int i = 0; i < 1000; ++i) {
      std::ifstream file(path);
      std::string line;
      if (std::getline(file, line) && file.good() && !line.empty()) return std::stoi(line);
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no pid in " << path;
    return -1;
  }
  std::string script(const std::string& name, const std::string& text) {
    const auto path = work_.path() / name;
    std::ofstream(path) << text;
    return path.string();
  }
  Json usage() { return call("get_service_usage", {{"projectId", project_id_}}); }

  std::unique_ptr<CgroupSandbox> sandbox_;
  std::filesystem::path elsewhere_;
  keldora::testing::TempDir work_;
};

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCgroupTest, ::testing::Values(Mode::kCgroup, Mode::kMarker),
                         [](const auto& info) {
                           return info.param == Mode::kCgroup ? "Cgroup" : "Marker";
                         });

TEST_P(ServiceCgroupTest, StopEndsWhatTheServiceRunsAndSparesWhatLeftItsCgroup) {
  if (!testing::executable_exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
  const bool cgroups = GetParam() == Mode::kCgroup;
  EXPECT_EQ(core_->startup_report().services,
            cgroups ? "cgroup (" + sandbox_->path().string() + ")"
                    : "process marker (no delegated cgroup: turned off by KELDORA_CGROUP_ROOT)");
  // Each helper writes its pid, then lets go of the service's output.
  const std::string out = work_.path().string();
  const std::string helper = "echo $$ >\"$1\"; exec sleep 1000 </dev/null >/dev/null 2>&1";
  const std::string move = "echo 0 >\"$2/cgroup.procs\" && ";
  const std::string path = script(
      "service.sh",
      // Its own session, and the marker; only the kill ends it.
      "setsid -f sh -c 'trap \"\" INT TERM; " + helper + "' x " + out + "/escapee\n" +
          // Its own session, without the marker: out of the marker's reach.
          "env -u KELDORA_SERVICE -u KELDORA_SERVICE_CGROUP setsid -f sh -c '" + helper + "' x " +
          out + "/unmarked\n" +
          // Launched into a cgroup of its own, as a desktop does with an application.
          "setsid -f sh -c '" + move + helper + "' x " + out + "/launched " + elsewhere_.string() +
          "\n" +
          // Likewise, but still in the service's process group.
          "sh -c '" + move + helper + "' x " + out + "/grouped " + elsewhere_.string() + " &\n" +
          // Part of the service until the interrupt, on which it moves out.
          "setsid -f sh " +
          script("flee.sh",
                 "trap 'echo 0 >\"$2/cgroup.procs\"' INT\n"
                 "echo $$ >\"$1\"\n"
                 "exec </dev/null >/dev/null 2>&1\n"
                 "while :; do sleep 0.1; done\n") +
          " " + out + "/fleeing " + elsewhere_.string() + "\n" + "exec sleep 1000\n");
  const std::string id = add_service({"sh " + path});
  start(id);
  std::map<std::string, int> pids;
  for (const char* name : {"escapee", "unmarked", "launched", "grouped", "fleeing"})
    pids[name] = pid_from(name);
  for (const auto& [name, pid] : pids) ASSERT_GT(pid, 1) << name;
  ASSERT_TRUE(sink_.wait_for(is_status("running")));

  const std::string elsewhere = *cgroup_path_of(elsewhere_);
  EXPECT_EQ(cgroup_of(pids["launched"]), elsewhere);
  EXPECT_EQ(cgroup_of(pids["grouped"]), elsewhere);
  const auto listed = runner().running();
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].pid);
  EXPECT_EQ(::getpgid(pids["grouped"]), static_cast<pid_t>(*listed[0].pid)) << "in the group";
  if (cgroups) {
    const std::string sandbox = *cgroup_path_of(sandbox_->path());
    for (const char* name : {"escapee", "unmarked", "fleeing"}) {
      const auto now = cgroup_of(pids[name]);
      ASSERT_TRUE(now && now->starts_with(sandbox + "/") && now->find("/svc-") != std::string::npos)
          << name << " in " << now.value_or("?");
    }
  }

  stop(id);
  EXPECT_TRUE(testing::wait_until_gone(pids["escapee"], 2s));
  EXPECT_EQ(testing::wait_until_gone(pids["unmarked"], 2s), cgroups)
      << "only the cgroup holds what dropped the marker";
  EXPECT_FALSE(testing::process_gone(pids["launched"])) << "it left the service";
  EXPECT_FALSE(testing::process_gone(pids["grouped"])) << "it left the service";
  EXPECT_FALSE(testing::process_gone(pids["fleeing"])) << "it left while the stop went on";
  EXPECT_EQ(cgroup_of(pids["fleeing"]), elsewhere);
  ASSERT_TRUE(wait_idle(15s));
  if (cgroups) {
    // The run's cgroup went with the run; only the instance's (empty) one is left while the core
    // lives.
    for (const auto& child : child_cgroups(sandbox_->path())) {
      if (child == elsewhere_) continue;
      EXPECT_EQ(child_cgroups(child), std::vector<std::filesystem::path>{}) << child;
    }
  }
  for (const auto& [name, pid] : pids) ::kill(pid, SIGKILL);
}

TEST_P(ServiceCgroupTest, UsageShowsCpuMemoryAndListeningPorts) {
  if (!testing::executable_exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const std::string busy = add_service({"exec yes >/dev/null"});
  const std::string big = add_service(
      {"python3 " +
       script("big.py",
              "import time\n"
              "b = bytearray(200 << 20)\n"
              "for i in range(0, len(b), 4096): b[i] = 1\n"  // resident, not merely reserved
              "print('ready', flush=True)\n"
              "time.sleep(300)\n")});
  const std::string listener =
      add_service({"python3 " + script("listen.py",
                                       "import socket, time\n"
                                       "s = socket.socket(socket.AF_INET6)\n"
                                       "s.bind(('::1', 0))\n"
                                       "s.listen()\n"
                                       "t = socket.socket()\n"
                                       "t.bind(('127.0.0.1', 0))\n"
                                       "t.listen()\n"
                                       "print(s.getsockname()[1], t.getsockname()[1], flush=True)\n"
                                       "time.sleep(300)\n")});
  for (const auto& id : {busy, big, listener}) start(id);
  const auto printed = [&](const std::string& id) {
    return [id](const testing::Event& e) {
      return e.name == "service-log" && e.payload["serviceId"] == id &&
             e.payload["stream"] == "stdout";
    };
  };
  ASSERT_TRUE(sink_.wait_for(printed(big)));
  ASSERT_TRUE(sink_.wait_for(printed(listener)));
  std::vector<uint16_t> ports;
  for (const auto& e : sink_.events()) {
    if (!printed(listener)(e)) continue;
    std::istringstream line(e.payload["line"].get<std::string>());
    for (int port; line >> port;) ports.push_back(static_cast<uint16_t>(port));
  }
  std::sort(ports.begin(), ports.end());
  ASSERT_EQ(ports.size(), 2u);

  int yes = 0;
  for (const auto& entry : runner().running()) {
    if (entry.service_id == busy && entry.pid) yes = static_cast<int>(*entry.pid);
  }
  ASSERT_GT(yes, 1);
  // What the kernel charged `yes` with, for comparison: on a machine shared with other work it
  // gets less than a whole core, and the reading must say how much.
  const auto cpu_seconds = [yes] {
    std::ifstream stat("/proc/" + std::to_string(yes) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i >= 11) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };

  // The first reading covers the time since the start; the next, 2 s later, the time between.
  (void)usage();
  const double before = cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2100ms);
  const Json rows = usage();
  const double charged =
      100.0 * (cpu_seconds() - before) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_EQ(rows.size(), 3u) << rows.dump();
  std::map<std::string, Json> by_id;
  for (const auto& row : rows) by_id[row["serviceId"]] = row;
  // On an idle machine both are near 100; on a loaded one the loop gets what it gets, and only
  // the agreement with what the kernel charged says the reading is right.
  EXPECT_NEAR(by_id[busy]["cpuPercent"].get<double>(), charged, 15.0) << rows.dump();
  EXPECT_GT(by_id[busy]["cpuPercent"].get<double>(), 5.0) << rows.dump();
  const double big_mib = by_id[big]["memoryBytes"].get<double>() / (1 << 20);
  EXPECT_GT(big_mib, 150.0) << rows.dump();
  EXPECT_LT(big_mib, 300.0) << rows.dump();
  EXPECT_LT(by_id[big]["cpuPercent"].get<double>(), 50.0) << "it sleeps: " << rows.dump();
  EXPECT_EQ(by_id[listener]["ports"], Json(ports)) << rows.dump();
  EXPECT_EQ(by_id[busy]["ports"], Json::array());
  // Asked again at once: the same reading.
  EXPECT_EQ(usage(), rows);
  EXPECT_EQ(call("get_service_usage", {{"projectId", "elsewhere"}}), Json::array());

  runner().stop_all();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(usage(), Json::array());
}

}  // namespace
}  // namespace keldora::runner
