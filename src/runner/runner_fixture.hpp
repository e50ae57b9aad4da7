#pragma once
// The fixture of the runner's chain, registry and command tests: a real core (SQLite file in a
// temporary directory, real processes in bash with an empty home) reporting to a sink that
// records every event and can hold the emitting thread at a chosen event.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "db/database.hpp"
#include "lib/event_sink.hpp"
#include "lib/json.hpp"
#include "runner/service_runner.hpp"
#include "runner/test_support.hpp"
#include "testing/testing.hpp"

namespace keldora::runner::testing {

using namespace std::chrono_literals;

struct Event {
  std::string name;
  Json payload;
};

// Records events; `hold_at` makes the thread that emits a matching event wait (after recording
// it) until `release`, which pauses a chain or a reader at a known point.
class GateSink final : public EventSink {
 public:
  using Match = std::function<bool(const Event&)>;

  void emit(std::string_view name, std::string payload_json) override {
    std::unique_lock lock(mutex_);
    events_.push_back({std::string(name), Json::parse(payload_json)});
    changed_.notify_all();
    if (gate_ && gate_(events_.back())) {
      gate_ = nullptr;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
  }

  void hold_at(Match match) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(match);
  }
  bool wait_held(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

  // Waits until at least `count` recorded events match.
  bool wait_for(const Match& match, size_t count = 1, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(match) >= count; });
  }
  size_t count(const Match& match) const {
    std::lock_guard lock(mutex_);
    return count_locked(match);
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  size_t count_locked(const Match& match) const {
    size_t n = 0;
    for (const auto& e : events_) n += match(e) ? 1 : 0;
    return n;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  Match gate_;
  bool held_ = false;
};

inline GateSink::Match is_log(std::string_view stream, std::string_view line) {
  return [stream = std::string(stream), line = std::string(line)](const Event& e) {
    return e.name == "service-log" && e.payload["stream"] == stream && e.payload["line"] == line;
  };
}
inline GateSink::Match is_status(std::string_view status,
                                 std::optional<std::string> message = std::nullopt) {
  return [status = std::string(status), message](const Event& e) {
    if (e.name != "service-status" || e.payload["status"] != status) return false;
    return !message || (e.payload.contains("message") && e.payload["message"] == *message);
  };
}

// One event as a line of text, so that whole sequences compare at a glance:
//   status stopped: Starting service...     status stopped [setup 1 of 2]     log stdout 0/2: hello
inline std::string describe(const Event& e) {
  const Json& p = e.payload;
  if (e.name == "service-status") {
    std::string text = "status " + p["status"].get<std::string>();
    if (p.contains("message")) text += ": " + p["message"].get<std::string>();
    if (p.value("phase", "") == "setup") {
      text += " [setup " + std::to_string(p["step"].get<int>()) + " of " +
              std::to_string(p["steps"].get<int>()) + "]";
    }
    return text;
  }
  return "log " + p["stream"].get<std::string>() + " " +
         std::to_string(p["commandIndex"].get<int>()) + "/" +
         std::to_string(p["totalCommands"].get<int>()) + ": " + p["line"].get<std::string>();
}

inline constexpr std::string_view kStopRequestedLine = "Stop requested\u2026 terminating process";

class RunnerTest : public ::testing::Test {
 protected:
  // The core's cgroup subtree (service_cgroups.hpp); "none", the default, is marker mode, so
  // that a machine's own delegation never changes what these tests see.
  virtual std::string cgroup_root() { return "none"; }
  // How services with a restart policy come back; a test of restarts makes it quick.
  virtual RestartTiming restart_timing() { return {}; }

  void SetUp() override {
    home_env_.emplace("HOME", home_.path().string());
    shell_env_.emplace("SHELL", "/bin/bash");
    hooks_env_.emplace("KELDORA_TEST_HOOKS", "1");
    root_env_.emplace("KELDORA_CGROUP_ROOT", cgroup_root());
    auto core = Core::open({.data_dir = data_.path(),
                            .events = &sink_,
                            .stop_left_running = true,
                            .restart_timing = restart_timing()});
    ASSERT_TRUE(core) << core.error();
    core_ = std::move(*core);
    const Json project = call("create_project", {{"payload", {{"name", "Shop"}}}});
    project_id_ = project["project"]["id"];
  }
  void TearDown() override { core_.reset(); }

  [[nodiscard]] CommandResult try_call(std::string_view name, Json args) {
    return core_->dispatcher().call_blocking(name, std::move(args));
  }
  Json call(std::string_view name, Json args) {
    auto result = try_call(name, std::move(args));
    EXPECT_TRUE(result) << name << ": " << result.error();
    return result ? *result : Json();
  }

  // A stored service with these commands (the store trims them and drops empty ones).
  std::string add_service(const std::vector<std::string>& commands,
                          std::optional<std::string> directory = std::nullopt) {
    Json payload = {{"projectId", project_id_}, {"name", "svc"}, {"commands", commands}};
    if (directory) payload["directory"] = *directory;
    return call("create_service", {{"payload", payload}})["id"];
  }
  db::Service stored(const std::string& service_id) {
    auto service = db().service(project_id_, service_id);
    EXPECT_TRUE(service && *service);
    return service && *service ? **service : db::Service{};
  }

  Json start(const std::string& service_id) {
    return call("start_service", {{"projectId", project_id_}, {"serviceId", service_id}});
  }
  Json stop(const std::string& service_id) {
    return call("stop_service", {{"projectId", project_id_}, {"serviceId", service_id}});
  }
  bool wait_idle(std::chrono::milliseconds timeout = 30s) {
    return runner().wait_until_idle(timeout);
  }

  // This service's events, described; `drop_stop_requested` leaves out the watcher's line,
  // whose place relative to the others is not fixed.
  std::vector<std::string> sequence(const std::string& service_id,
                                    bool drop_stop_requested = false) {
    std::vector<std::string> out;
    for (const auto& e : sink_.events()) {
      if (e.payload["serviceId"] != service_id) continue;
      if (drop_stop_requested && e.name == "service-log" && e.payload["line"] == kStopRequestedLine)
        continue;
      out.push_back(describe(e));
    }
    return out;
  }

  db::Database& db() { return core_->context().db; }
  ServiceRunner& runner() { return core_->context().runner; }

  keldora::testing::TempDir home_;
  keldora::testing::TempDir data_;
  std::optional<ScopedEnv> home_env_;
  std::optional<ScopedEnv> shell_env_;
  std::optional<ScopedEnv> hooks_env_;
  std::optional<ScopedEnv> root_env_;
  GateSink sink_;
  std::unique_ptr<Core> core_;
  std::string project_id_;
};

}  // namespace keldora::runner::testing
