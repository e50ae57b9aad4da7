/*
 * Tests the outbox's wake-ups, batch cuts, reload handling and behaviour under concurrent
 * producers. The first three run on one thread and compare exact batches; the last has several
 * threads pushing while the test thread drains.
 */
#include "shell/outbox.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "lib/json.hpp"

namespace keldora::shell {
namespace {

// Takes batches until nullopt, so the outbox is idle afterwards.
std::vector<std::string> batches_of(Outbox& outbox) {
  std::vector<std::string> out;
  while (auto batch = outbox.take_batch()) out.push_back(*batch);
  return out;
}

TEST(Outbox, WakesOncePerIdlePeriod) {
  Outbox outbox;
  EXPECT_TRUE(outbox.push("1"));   // ends the idle period: wake the consumer
  EXPECT_FALSE(outbox.push("2"));  // the consumer is already due
  EXPECT_EQ(outbox.take_batch(), "[1,2]");
  EXPECT_FALSE(outbox.push("3"));  // still draining: no second wake
  EXPECT_EQ(outbox.take_batch(), "[3]");
  EXPECT_EQ(outbox.take_batch(), std::nullopt);  // now idle
  EXPECT_TRUE(outbox.push("4"));
}

TEST(Outbox, CutsBatchesAtTheMessageAndByteCaps) {
  Outbox by_count({.max_messages = 3, .max_bytes = 1000});
  for (int i = 0; i < 7; ++i) (void)by_count.push(std::to_string(i));
  EXPECT_EQ(batches_of(by_count), (std::vector<std::string>{"[0,1,2]", "[3,4,5]", "[6]"}));

  // The opening bracket and "aaaa" with its quotes make 7 bytes; "bb" adds 4, plus 2 for comma and
  // bracket, giving exactly 13.
  Outbox by_bytes({.max_messages = 100, .max_bytes = 13});  // fits ["aaaa","bb"] exactly
  for (const char* m : {"\"aaaa\"", "\"bb\"", "\"cccccccccccccccc\"", "1"}) (void)by_bytes.push(m);
  // A message over the cap still travels, alone.
  EXPECT_EQ(batches_of(by_bytes),
            (std::vector<std::string>{R"(["aaaa","bb"])", R"(["cccccccccccccccc"])", "[1]"}));
}

TEST(Outbox, RepliesForAReloadedPageAreDropped) {
  Outbox outbox;
  const uint64_t old_page = outbox.generation();
  (void)outbox.push("\"event\"");
  // Clears the event too, although it was pushed without a generation.
  outbox.next_generation();
  EXPECT_FALSE(outbox.push("\"late reply\"", old_page));
  (void)outbox.push("\"new reply\"", outbox.generation());
  // This proves the drop: push also returns false whenever a consumer is already due.
  EXPECT_EQ(batches_of(outbox), (std::vector<std::string>{R"(["new reply"])"}));
}

TEST(Outbox, KeepsEachProducersOrderAndLosesNothing) {
  // Messages here are at most 8 bytes, so the count cap of 64 cuts each batch long before the byte
  // cap.
  Outbox outbox({.max_messages = 64, .max_bytes = 1 << 20});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&outbox, t] {
      for (int i = 0; i < kPerThread; ++i) (void)outbox.push(fmt::format("[{},{}]", t, i));
    });
  }
  // The next number expected from each thread; a gap, repeat or swap fails the comparison below.
  std::vector<int> next(kThreads, 0);
  int received = 0;
  auto consume = [&] {
    while (auto batch = outbox.take_batch()) {
      const Json messages = Json::parse(*batch);
      ASSERT_LE(messages.size(), 64u);
      for (const auto& m : messages) {
        ASSERT_EQ(m[1].get<int>(), next[m[0].get<int>()]++) << "out of order from " << m[0];
        ++received;
      }
    }
  };
  // Polls instead of using push's wake result, until 20000 messages have arrived.
  while (received < kThreads * kPerThread) {
    consume();
    std::this_thread::yield();
  }
  for (auto& p : producers) p.join();
  // Picks up anything queued beyond the expected number.
  consume();
  EXPECT_EQ(received, kThreads * kPerThread);
}

}  // namespace
}  // namespace keldora::shell
