#include "cli/up_run.hpp"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/command_errors.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::cli {
namespace {

using namespace std::chrono_literals;

// db <- api <- web, as the plan for a project of three dependent services.
UpPlan three_services() {
  return {.project_id = "p",
          .project_name = "P",
          .services = {{.id = "db"}, {.id = "api"}, {.id = "web"}}};
}

// An owner on a thread of its own: answers the commands UpRun sends and reports the services'
// statuses as the runner does (phases "starting", "running", "ended").
class FakeOwner {
 public:
  struct Behaviour {
    bool ends_on_stop = true;               // a stop ends the service
    std::set<std::string> already_running;  // start refused with "already-running"
    std::set<std::string> fails_by_itself;  // ends "degraded" right after it runs
  };

  FakeOwner(UpRun& run, Behaviour behaviour)
      : run_(run), behaviour_(std::move(behaviour)), thread_([this] { loop(); }) {}
  ~FakeOwner() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  SendCommand send() {
    return [this](std::string_view name, Json args, ReplyFn reply) {
      std::lock_guard lock(mutex_);
      commands_.push_back({std::string(name), args.value("serviceId", ""), std::move(reply)});
      changed_.notify_all();
    };
  }

  // "start db", "stop web (api running)", ...: what was asked, in order.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  struct Command {
    std::string name;
    std::string service;
    ReplyFn reply;
  };

  size_t index_of(const std::string& id) const {
    const auto& services = run_.plan().services;
    for (size_t i = 0; i < services.size(); ++i) {
      if (services[i].id == id) return i;
    }
    return services.size();
  }

  void status(const std::string& id, const char* status, const char* phase) {
    run_.on_status({.service = index_of(id), .status = status, .message = {}, .phase = phase});
  }

  void loop() {
    for (;;) {
      Command command;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ || !commands_.empty(); });
        if (commands_.empty()) return;
        command = std::move(commands_.front());
        commands_.pop_front();
        std::string entry = command.name + " " + command.service;
        if (command.name == "stop_service") {
          std::string still;
          for (const auto& id : running_) still += (still.empty() ? "" : " ") + id;
          entry += " (" + still + ")";
        }
        log_.push_back(entry);
      }
      const std::string& id = command.service;
      if (command.name == "start_service") {
        if (behaviour_.already_running.contains(id)) {
          command.reply(std::unexpected(control::command_error(
              "service is already running", std::string(control::kAlreadyRunningCode))));
          continue;
        }
        command.reply(Json(nullptr));
        status(id, "stopped", "starting");
        status(id, "running", "running");
        if (behaviour_.fails_by_itself.contains(id)) {
          status(id, "degraded", "ended");
          continue;
        }
        std::lock_guard lock(mutex_);
        running_.insert(id);
      } else if (command.name == "stop_service") {
        command.reply(Json(nullptr));
        if (!behaviour_.ends_on_stop) continue;
        {
          std::lock_guard lock(mutex_);
          running_.erase(id);
        }
        status(id, "stopped", "ended");
      }
    }
  }

  UpRun& run_;
  const Behaviour behaviour_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Command> commands_;   // guarded by mutex_
  std::vector<std::string> log_;   // guarded by mutex_
  std::set<std::string> running_;  // guarded by mutex_
  bool done_ = false;              // guarded by mutex_
  std::thread thread_;
};

// Stands in for the signalfd: each write is one signal as UpRun reads them.
struct Signals {
  Signals() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  void send() {
    const signalfd_siginfo info{};
    EXPECT_EQ(::write(write_end.get(), &info, sizeof info), static_cast<ssize_t>(sizeof info));
  }
  UniqueFd read_end, write_end;
};

// Until `log` has `count` entries.
void wait_for_commands(FakeOwner& owner, size_t count) {
  for (int i = 0; i < 1000 && owner.log().size() < count; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(owner.log().size(), count);
}

TEST(UpRun, StartsAlongTheDependenciesAndStopsInReverseEachAfterTheLastEnded) {
  UpRun run(three_services());
  FakeOwner owner(run, {});
  Signals signals;
  auto status =
      std::async(std::launch::async, [&] { return run.run(owner.send(), signals.read_end.get()); });
  wait_for_commands(owner, 3);
  signals.send();
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(owner.log(),
            (std::vector<std::string>{"start_service db", "start_service api", "start_service web",
                                      "stop_service web (api db web)", "stop_service api (api db)",
                                      "stop_service db (db)"}));
  EXPECT_FALSE(run.leaving());
}

TEST(UpRun, AnotherStopSignalLeavesAtOnceAndStillSendsTheStops) {
  UpRun run(three_services());
  FakeOwner owner(run, {.ends_on_stop = false, .already_running = {}, .fails_by_itself = {}});
  Signals signals;
  auto status =
      std::async(std::launch::async, [&] { return run.run(owner.send(), signals.read_end.get()); });
  wait_for_commands(owner, 3);
  signals.send();
  // web does not end: the run waits for it, until the second signal.
  wait_for_commands(owner, 4);
  signals.send();
  ASSERT_EQ(status.wait_for(3s), std::future_status::ready) << "the second signal was not heeded";
  EXPECT_EQ(status.get(), 1) << "left with services still running";
  EXPECT_TRUE(run.leaving());
  wait_for_commands(owner, 6);
  const auto log = owner.log();
  EXPECT_EQ(log[3], "stop_service web (api db web)");
  EXPECT_EQ(
      std::set<std::string>(log.begin() + 4, log.end()),
      (std::set<std::string>{"stop_service api (api db web)", "stop_service db (api db web)"}));
}

TEST(UpRun, FollowsWhatRunsAlreadyAndEndsWithItsOwnServices) {
  // db runs already (started elsewhere): it is followed, neither waited for nor stopped. api
  // ends by itself, degraded; web ends on the signal.
  UpRun run(three_services());
  FakeOwner owner(run,
                  {.ends_on_stop = true, .already_running = {"db"}, .fails_by_itself = {"api"}});
  Signals signals;
  auto status =
      std::async(std::launch::async, [&] { return run.run(owner.send(), signals.read_end.get()); });
  wait_for_commands(owner, 3);
  signals.send();
  ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(status.get(), 1) << "a service of this run failed";
  EXPECT_EQ(owner.log(), (std::vector<std::string>{"start_service db", "start_service api",
                                                   "start_service web", "stop_service web (web)"}));
  EXPECT_EQ(run.started_here(), (std::vector<std::string>{"api", "web"}));
}

}  // namespace
}  // namespace keldora::cli
