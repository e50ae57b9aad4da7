#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/core.hpp"
#include "lib/dispatcher.hpp"
#include "testing/testing.hpp"

namespace keldora {
namespace {

using std::chrono::seconds;

bool has_output(const std::vector<testing::RecordedEvent>& events, std::string_view text) {
  for (const auto& event : events) {
    if (event.name == "pty-output" &&
        event.payload["data"].get<std::string>().find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Closing the window with a service running and a terminal whose program stopped reading while
// the page kept typing: the core still goes away, every write answered.
TEST(CoreShutdownTest, EndsWithAServiceRunningAndATerminalThatStoppedReading) {
  testing::RecordingSink sink;
  testing::TempDir home;
  testing::TempDir data;
  // Before the core's threads exist, so nothing reads the environment concurrently.
  ::setenv("SHELL", "bash", 1);
  ::setenv("HOME", home.path().c_str(), 1);
  std::atomic<int> replies = 0;
  auto opened = Core::open({.data_dir = data.path(), .events = &sink});
  ASSERT_TRUE(opened) << opened.error();
  std::unique_ptr<Core> core = std::move(*opened);
  const Dispatcher& dispatcher = core->dispatcher();

  const auto project =
      dispatcher.call_blocking("create_project", {{"payload", {{"name", "Shop"}}}});
  ASSERT_TRUE(project) << project.error();
  const std::string project_id = (*project)["project"]["id"];
  const auto service = dispatcher.call_blocking(
      "create_service",
      {{"payload", {{"projectId", project_id}, {"name", "api"}, {"commands", {"sleep 1000"}}}}});
  ASSERT_TRUE(service) << service.error();
  const auto started = dispatcher.call_blocking(
      "start_service", {{"projectId", project_id}, {"serviceId", (*service)["id"]}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(sink.wait_for([](const auto& events) {
    for (const auto& event : events) {
      if (event.name == "service-status" && event.payload["status"] == "running") return true;
    }
    return false;
  }));

  const auto spawned = dispatcher.call_blocking("pty_spawn", {{"payload", Json::object()}});
  ASSERT_TRUE(spawned) << spawned.error();
  const std::string id = (*spawned)["sessionId"];
  // Without line editing the terminal keeps typed input until it is read, so it fills up.
  ASSERT_TRUE(dispatcher.call_blocking(
      "pty_write",
      {{"payload", {{"sessionId", id}, {"data", "stty -icanon; echo stuck; sleep 1000\n"}}}}));
  ASSERT_TRUE(sink.wait_for([](const auto& events) { return has_output(events, "stuck\r\n"); },
                            seconds(30)));
  // More input than the terminal and the session's queue take, without waiting for replies.
  constexpr int kWrites = 200;
  for (int i = 0; i < kWrites; ++i) {
    dispatcher.call("pty_write",
                    {{"payload", {{"sessionId", id}, {"data", std::string(64 * 1024, 'z')}}}},
                    [&](CommandResult) { ++replies; });
  }
  core.reset();
  EXPECT_EQ(replies.load(), kWrites);
}

}  // namespace
}  // namespace keldora
