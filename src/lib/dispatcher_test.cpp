// The dispatcher alone, with commands of the test's own: unknown names, sync and async runs,
// handlers that throw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/dispatcher.hpp"
#include "lib/task_pool.hpp"

namespace keldora {
namespace {

using namespace std::chrono_literals;

// Each test gets a new fixture, so its table starts empty. The pool is declared before the
// dispatcher because the dispatcher's constructor takes a reference to it.
class DispatcherTest : public ::testing::Test {
 protected:
  TaskPool pool_{8};
  Dispatcher dispatcher_{pool_};
};

TEST_F(DispatcherTest, UnknownNameRepliesAtOnceAndRunsNothing) {
  std::atomic<int> runs = 0;
  dispatcher_.add("get_project", CommandKind::kSync, [&](const Json&) -> CommandResult {
    ++runs;
    return Json(nullptr);
  });
  // Near misses of the registered name: one letter more, other capitals, a trailing space, and the
  // empty name. The lookup is exact, so none of them may reach the handler.
  for (const char* name : {"get_projects", "Get_Project", "get_project ", ""}) {
    std::optional<CommandResult> reply;
    // Writing to a local by reference is enough here, since an unknown name is answered before
    // `call` returns; the ASSERT below checks just that.
    dispatcher_.call(name, Json::object(), [&](CommandResult r) { reply = std::move(r); });
    ASSERT_TRUE(reply.has_value()) << name;
    EXPECT_EQ(reply->error(), fmt::format("command {} not found", name));
  }
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(dispatcher_.has("get_projects"));
  EXPECT_TRUE(dispatcher_.has("get_project"));
}

TEST_F(DispatcherTest, SyncCommandRunsInTheCallerBeforeCallReturns) {
  std::thread::id ran_on;
  dispatcher_.add("echo", CommandKind::kSync, [&](const Json& args) -> CommandResult {
    ran_on = std::this_thread::get_id();
    return args;
  });
  std::optional<CommandResult> reply;
  dispatcher_.call("echo", Json::parse(R"({"a":[1]})"),
                   [&](CommandResult r) { reply = std::move(r); });
  ASSERT_TRUE(reply.has_value());
  // The first `*` opens the optional, the second the expected inside it.
  EXPECT_EQ(to_json_text(**reply), R"({"a":[1]})");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncCommandsRunOnThePoolAndAtTheSameTime) {
  // Each of the two calls waits until both have started: they can only finish if they run
  // concurrently, and `call` must return before they do.
  std::promise<void> first_started, second_started;
  // One shared future per call, so that each handler can wait on the other's start.
  auto both = std::make_shared<std::shared_future<void>[]>(2);
  both[0] = first_started.get_future().share();
  both[1] = second_started.get_future().share();
  std::atomic<int> index = 0;
  std::promise<void>* started[] = {&first_started, &second_started};
  dispatcher_.add("wait_for_peer", CommandKind::kAsync, [&](const Json&) -> CommandResult {
    // The atomic increment hands the two runs 0 and 1 in whichever order they start, and `1 - me`
    // is then the peer: run 0 fulfils the first promise and waits on both[1], run 1 the reverse.
    const int me = index++;
    started[me]->set_value();
    // The limit turns a pool that runs the tasks one after the other into a failed test instead of
    // a hang. It is shorter than the 60 s wait below, so the handler's error text arrives before
    // that wait gives up.
    if (both[1 - me].wait_for(30s) != std::future_status::ready)
      return std::unexpected("peer never ran");
    return Json(std::this_thread::get_id() != std::thread::id());
  });
  std::promise<CommandResult> replies[2];
  for (auto& reply : replies) {
    dispatcher_.call("wait_for_peer", Json::object(),
                     [&reply](CommandResult r) { reply.set_value(std::move(r)); });
  }
  for (auto& reply : replies) {
    auto future = reply.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    const auto result = future.get();
    ASSERT_TRUE(result.has_value()) << result.error();
  }
}

TEST_F(DispatcherTest, CallBlockingWaitsForAsyncReply) {
  dispatcher_.add("slow", CommandKind::kAsync, [](const Json&) -> CommandResult {
    // The pause makes it likely that `call` has returned before the reply exists, so that
    // `call_blocking` really has to wait for it.
    std::this_thread::sleep_for(20ms);
    return Json("done");
  });
  EXPECT_EQ(dispatcher_.call_blocking("slow", Json::object()).value(), "done");
}

TEST_F(DispatcherTest, AReplyThatThrowsStaysInsideCallAndIsAnsweredOnce) {
  // The reply reaches a C callback in the front ends: an exception out of `call` would end the
  // process there.
  dispatcher_.add("sync", CommandKind::kSync, [](const Json&) -> CommandResult { return 1; });
  dispatcher_.add("async", CommandKind::kAsync, [](const Json&) -> CommandResult { return 2; });
  for (const char* name : {"sync", "async", "unknown"}) {
    // Counter and promise are shared with the reply, whose copy inside an async task may be
    // released later than this thread's own.
    auto replies = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<std::promise<void>>();
    EXPECT_NO_THROW(dispatcher_.call(name, Json::object(), [replies, done](CommandResult) {
      // Only the first reply fulfils the promise, since a second set_value would throw; the
      // counter still records any further one. This comes before the throw, so the wait below ends
      // although the reply fails.
      if (++*replies == 1) done->set_value();
      throw std::runtime_error("reply failed");
    })) << name;
    EXPECT_EQ(done->get_future().wait_for(10s), std::future_status::ready) << name;
    // Draining leaves the pool stopping. From the second pass on, `submit` therefore runs an async
    // task on this thread, and its reply has been made by the time `call` returns.
    EXPECT_TRUE(pool_.drain(10s));  // the async task has ended: a second answer would show now
    EXPECT_EQ(*replies, 1) << name;
  }
}

TEST_F(DispatcherTest, ThrowingHandlersReplyWithText) {
  dispatcher_.add("throws", CommandKind::kSync,
                  [](const Json&) -> CommandResult { throw std::runtime_error("boom"); });
  dispatcher_.add("throws_async", CommandKind::kAsync,
                  [](const Json&) -> CommandResult { throw std::runtime_error("async boom"); });
  // An int is no std::exception, so it takes the catch-all branch and has no text of its own: the
  // reply is the fixed "internal error".
  dispatcher_.add("throws_int", CommandKind::kSync, [](const Json&) -> CommandResult { throw 7; });
  EXPECT_EQ(dispatcher_.call_blocking("throws", Json::object()).error(), "boom");
  EXPECT_EQ(dispatcher_.call_blocking("throws_async", Json::object()).error(), "async boom");
  EXPECT_EQ(dispatcher_.call_blocking("throws_int", Json::object()).error(), "internal error");
}

TEST_F(DispatcherTest, NamesListsTheTable) {
  dispatcher_.add("b", CommandKind::kSync, [](const Json&) -> CommandResult { return Json(); });
  dispatcher_.add("a", CommandKind::kAsync, [](const Json&) -> CommandResult { return Json(); });
  // Registered as b, then a, but listed in the sorted order of the map's keys.
  EXPECT_THAT(dispatcher_.names(), ::testing::ElementsAre("a", "b"));
}

}  // namespace
}  // namespace keldora
