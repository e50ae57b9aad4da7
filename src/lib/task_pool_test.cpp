// The task pool with real threads: shutting down while tasks still submit, retiring idle
// threads, and a bounded drain.
#include "lib/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace keldora {
namespace {

using namespace std::chrono_literals;

// Polls `condition` for up to ten seconds (a bound for a stuck test, not a speed check).
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST(TaskPoolTest, DestructionWhileTasksKeepSubmittingRunsEveryTask) {
  // Each task submits two more until a depth is reached; the first wave starts only once the
  // destructor is about to run, so submits race the join. Every task must still run exactly
  // once, and no thread may be left unjoined (that would end the process).
  constexpr int kDepth = 6;
  std::atomic<int> ran = 0;
  std::atomic<bool> destroying = false;
  auto pool = std::make_unique<TaskPool>(TaskPool::Options{.max_threads = 16});
  TaskPool& tasks = *pool;  // the unique_ptr is already null while the destructor runs
  std::function<void(int)> spread = [&](int depth) {
    ++ran;
    if (depth == kDepth) return;
    tasks.submit([&, depth] { spread(depth + 1); });
    tasks.submit([&, depth] { spread(depth + 1); });
  };
  for (int i = 0; i < 4; ++i) {
    tasks.submit([&] {
      while (!destroying) std::this_thread::yield();
      spread(0);
    });
  }
  destroying = true;
  pool.reset();
  EXPECT_EQ(ran, 4 * ((1 << (kDepth + 1)) - 1));
}

TEST(TaskPoolTest, IdleThreadsRetire) {
  TaskPool pool({.max_threads = 8, .idle_timeout = 50ms});
  // Four tasks that wait for each other need four threads at once.
  std::atomic<int> arrived = 0;
  for (int i = 0; i < 4; ++i) {
    pool.submit([&] {
      ++arrived;
      while (arrived < 4) std::this_thread::yield();
    });
  }
  EXPECT_TRUE(eventually([&] { return arrived == 4; }));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; })) << pool.thread_count();
  // A retired pool still works.
  std::promise<void> done;
  pool.submit([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

TEST(TaskPoolTest, DrainWaitsOnlyItsGraceThenRunsLateSubmitsInline) {
  auto pool = std::make_unique<TaskPool>();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  pool->submit([&, released] {
    started.set_value();
    released.wait();
  });
  started.get_future().wait();
  EXPECT_FALSE(pool->drain(50ms));  // the task is still blocked

  std::thread::id ran_on;
  pool->submit([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  release.set_value();
  EXPECT_TRUE(pool->drain(10s));
  EXPECT_EQ(pool->thread_count(), 0u);
}

}  // namespace
}  // namespace keldora
