// Start-up recovery with a real killed core: a forked child opens a core on a data directory,
// starts services and is SIGKILLed; the next core on that directory stops what it left, by the
// service marker and, with a cgroup subtree, by the runs' cgroups.
#include "runner/recovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "db/database.hpp"
#include "lib/json.hpp"
#include "runner/cgroup.hpp"
#include "runner/kill.hpp"
#include "runner/process_scan.hpp"
#include "runner/service_cgroups.hpp"
#include "runner/service_marker.hpp"
#include "runner/spawn.hpp"
#include "runner/test_support.hpp"
#include "testing/testing.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using runner::testing::ScopedEnv;

// The forked child: a core running one service per command; says so on `report`, then waits to
// be killed. Never returns.
[[noreturn]] void run_doomed_core(const std::filesystem::path& data_dir, int report,
                                  const std::vector<std::string>& commands) {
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
  for (size_t i = 0; i < commands.size(); ++i) {
    ids.push_back(call("create_service", {{"payload",
                                           {{"projectId", project},
                                            {"name", "svc " + std::to_string(i)},
                                            {"commands", {commands[i]}}}}})["id"]);
    call("start_service", {{"projectId", project}, {"serviceId", ids.back()}});
  }
  for (int i = 0; i < 3000; ++i) {
    size_t running = 0;
    for (const auto& id : ids) {
      const auto row = (*core)->context().db.service(project, id);
      running += row && *row && (**row).status == "running" ? 1 : 0;
    }
    if (running == ids.size()) break;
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

// A forked core that runs `commands` until it is SIGKILLed (`kill`), or until the test ends.
class DoomedCore {
 public:
  DoomedCore(const std::filesystem::path& data_dir, const std::vector<std::string>& commands) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      run_doomed_core(data_dir, fds[1], commands);
    }
    ::close(fds[1]);
    char ready = 0;
    started_ = pid_ > 0 && ::read(fds[0], &ready, 1) == 1;
    ::close(fds[0]);
  }
  ~DoomedCore() { (void)kill(); }
  DoomedCore(const DoomedCore&) = delete;
  DoomedCore& operator=(const DoomedCore&) = delete;

  // Whether its services run.
  [[nodiscard]] bool started() const { return started_; }
  // SIGKILL, then reaped; whether it was reaped.
  bool kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    const bool reaped = ::waitpid(pid_, nullptr, 0) == pid_;
    pid_ = 0;
    return reaped;
  }
  // SIGKILL, and left a zombie (as under a parent that is slow to reap); whether it became one.
  bool kill_unreaped() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
  }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// The services of the project "Shop" (not the seeded examples) and their stored statuses.
std::vector<std::string> shop_statuses(Core& core) {
  std::vector<std::string> out;
  auto options = core.dispatcher().call_blocking("get_project_options", Json::object());
  EXPECT_TRUE(options) << options.error();
  if (!options) return out;
  for (const auto& option : *options) {
    if (option["project"]["name"] != "Shop") continue;
    for (const auto& service : option["project"]["services"]) out.push_back(service["status"]);
  }
  return out;
}

TEST(StartUpRecovery, StopsWhatAKilledInstanceLeftAndNothingElse) {
  const keldora::testing::TempDir home;
  const keldora::testing::TempDir data;
  const keldora::testing::TempDir other_data;
  const ScopedEnv home_env("HOME", home.path().string());
  const ScopedEnv shell_env("SHELL", "/bin/bash");
  const ScopedEnv hooks_env("KELDORA_TEST_HOOKS", "1");
  const ScopedEnv root_env("KELDORA_CGROUP_ROOT", "none");

  DoomedCore doomed(data.path(), {"sleep 300", "sleep 300", "sleep 300"});
  ASSERT_TRUE(doomed.started()) << "the child core did not start its services";
  const std::string tag = data_dir_tag(data.path());
  std::vector<pid_t> left;
  for (int i = 0; i < 2000 && left.size() != 3; ++i) {
    left = marked_for(tag);
    if (left.size() != 3) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(left.size(), 3u);
  // Not yet reaped: a killed instance that is still a zombie is gone all the same.
  ASSERT_TRUE(doomed.kill_unreaped());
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
  EXPECT_EQ(shop_statuses(**core), std::vector<std::string>(3, "stopped"));
  EXPECT_FALSE(runner::testing::process_gone(look_alike->pid)) << "another data directory's";
  ::kill(look_alike->pid, SIGKILL);
  ASSERT_TRUE(reap(look_alike->pid));

  // A second start finds nothing more to stop.
  core->reset();
  auto again = Core::open({.data_dir = data.path(), .events = nullptr});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->startup_report().stopped_processes, 0u);
}

// With a cgroup per run, everything in the killed instance's run cgroups is stopped, also what
// dropped the marker on its way out of the service's session, and the cgroups go.
TEST(StartUpRecovery, EmptiesAndRemovesTheRunCgroupsOfAKilledInstance) {
  if (!runner::testing::executable_exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid";
  std::string why;
  const auto sandbox = runner::testing::CgroupSandbox::make(why);
  if (!sandbox) GTEST_SKIP() << why;
  const keldora::testing::TempDir home;
  const keldora::testing::TempDir data;
  const ScopedEnv home_env("HOME", home.path().string());
  const ScopedEnv shell_env("SHELL", "/bin/bash");
  const ScopedEnv hooks_env("KELDORA_TEST_HOOKS", "1");
  const ScopedEnv root_env("KELDORA_CGROUP_ROOT", sandbox->path().string());

  DoomedCore doomed(data.path(),
                    {"sleep 300", "env -u KELDORA_SERVICE setsid -f sleep 301; exec sleep 300"});
  ASSERT_TRUE(doomed.started()) << "the child core did not start its services";
  const auto instances = child_cgroups(sandbox->path());
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(parse_instance_cgroup_name(instances[0].filename().string())->data_dir_tag,
            data_dir_tag(data.path()));
  // The login shells may still be on their way to the sleeps.
  std::vector<pid_t> left;
  for (int i = 0; i < 2000; ++i) {
    left = cgroup_processes(instances[0]);
    const bool all_sleep = std::all_of(left.begin(), left.end(), [](pid_t pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      return name == "sleep";
    });
    if (left.size() == 3 && all_sleep) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(left.size(), 3u);
  ASSERT_TRUE(doomed.kill());
  // A run cgroup that was already empty goes too.
  ASSERT_EQ(make_cgroup(instances[0] / "svc-shop-gone-9"), 0);

  auto core = Core::open({.data_dir = data.path(), .events = nullptr});
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ((*core)->startup_report().stopped_processes, 3u);
  for (const pid_t pid : left) EXPECT_TRUE(runner::testing::wait_until_gone(pid, 2s)) << pid;
  EXPECT_EQ(child_cgroups(sandbox->path()), std::vector<std::filesystem::path>{});
  EXPECT_EQ(shop_statuses(**core), std::vector<std::string>(2, "stopped"));
}

}  // namespace
}  // namespace keldora::runner
