// Start-up recovery with a real killed core: a forked child opens a core on a data directory,
// starts three services and is SIGKILLed; the next core on that directory stops what it left.
#include "runner/recovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "db/database.hpp"
#include "lib/json.hpp"
#include "runner/kill.hpp"
#include "runner/process_scan.hpp"
#include "runner/service_marker.hpp"
#include "runner/spawn.hpp"
#include "runner/test_support.hpp"
#include "testing/testing.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using runner::testing::ScopedEnv;

// The forked child: a core with three running services; reports their pids on `report`, then
// waits to be killed. Never returns.
[[noreturn]] void run_doomed_core(const std::filesystem::path& data_dir, int report) {
  auto core = Core::open({.data_dir = data_dir, .events = nullptr});
  if (!core) ::_exit(2);
  const auto call = [&](std::string_view name, Json args) {
    auto result = (*core)->dispatcher().call_blocking(name, std::move(args));
    if (!result) ::_exit(3);
    return *result;
  };
  const std::string project =
      call("create_project", {{"payload", {{"name", "Shop"}}}})["project"]["id"];
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(call("create_service", {{"payload",
                                           {{"projectId", project},
                                            {"name", "svc " + std::to_string(i)},
                                            {"commands", {"sleep 300"}}}}})["id"]);
    call("start_service", {{"projectId", project}, {"serviceId", ids.back()}});
  }
  for (int i = 0; i < 3000; ++i) {
    int running = 0;
    for (const auto& id : ids) {
      const auto row = (*core)->context().db.service(project, id);
      running += row && *row && (**row).status == "running" ? 1 : 0;
    }
    if (running == 3) break;
    ::usleep(10'000);
  }
  const char ready = 'r';
  if (::write(report, &ready, 1) != 1) ::_exit(4);
  for (;;) ::pause();
}

// Processes of this user that carry a marker for `tag`, as pids. The login shell's profile may
// still run helpers that carry it too, so the result counts once every one is the service's
// `sleep` itself.
std::vector<pid_t> marked_for(const std::string& tag) {
  std::vector<pid_t> out;
  for (const auto& p : own_processes()) {
    if (p.ended) continue;
    std::ifstream comm("/proc/" + std::to_string(p.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    const auto marker = environment_value(p.pid, kMarkerVariable);
    if (!marker) continue;
    const auto fields = parse_marker(*marker);
    if (fields && fields->data_dir_tag == tag) {
      if (name != "sleep") return {};
      out.push_back(p.pid);
    }
  }
  return out;
}

TEST(StartUpRecovery, StopsWhatAKilledInstanceLeftAndNothingElse) {
  const keldora::testing::TempDir home;
  const keldora::testing::TempDir data;
  const keldora::testing::TempDir other_data;
  const ScopedEnv home_env("HOME", home.path().string());
  const ScopedEnv shell_env("SHELL", "/bin/bash");

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t doomed = ::fork();
  ASSERT_GE(doomed, 0);
  if (doomed == 0) {
    ::close(fds[0]);
    run_doomed_core(data.path(), fds[1]);
  }
  ::close(fds[1]);
  // Whatever fails below, the child core does not outlive the test.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } doomed_guard{doomed};
  char ready = 0;
  ASSERT_EQ(::read(fds[0], &ready, 1), 1) << "the child core did not start its services";
  ::close(fds[0]);
  const std::string tag = data_dir_tag(data.path());
  std::vector<pid_t> left;
  for (int i = 0; i < 2000 && left.size() != 3; ++i) {
    left = marked_for(tag);
    if (left.size() != 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(left.size(), 3u);
  ::kill(doomed, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(doomed, &status, 0), doomed);
  doomed_guard.pid = 0;
  for (const pid_t pid : left) ASSERT_FALSE(runner::testing::process_gone(pid)) << "orphaned";

  // A look-alike: the same kind of marker from a dead instance, for another data directory.
  const MarkerOwner stranger{.data_dir_tag = data_dir_tag(other_data.path()),
                             .instance = "1-1-gone"};
  auto look_alike =
      spawn_process({.program = "sleep",
                     .args = {"300"},
                     .new_process_group = true,
                     .environment_overrides = {std::string(kMarkerVariable) + "=" +
                                               service_marker(stranger, "shop", "api")}});
  ASSERT_TRUE(look_alike);

  auto core = Core::open({.data_dir = data.path(), .events = nullptr});
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ((*core)->startup_report().stopped_processes, 3u);
  for (const pid_t pid : left) EXPECT_TRUE(runner::testing::wait_until_gone(pid, 2s)) << pid;
  auto options = (*core)->dispatcher().call_blocking("get_project_options", Json::object());
  ASSERT_TRUE(options) << options.error();
  size_t stopped = 0;
  for (const auto& option : *options) {
    if (option["project"]["name"] != "Shop") continue;  // not the seeded examples
    for (const auto& service : option["project"]["services"]) {
      EXPECT_EQ(service["status"], "stopped") << service;
      ++stopped;
    }
  }
  EXPECT_EQ(stopped, 3u);
  EXPECT_FALSE(runner::testing::process_gone(look_alike->pid)) << "another data directory's";
  ::kill(look_alike->pid, SIGKILL);
  ASSERT_TRUE(reap(look_alike->pid));

  // A second start finds nothing more to stop.
  core->reset();
  auto again = Core::open({.data_dir = data.path(), .events = nullptr});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->startup_report().stopped_processes, 0u);
}

}  // namespace
}  // namespace keldora::runner
