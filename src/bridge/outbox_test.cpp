#include "bridge/outbox.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <ranges>
#include <thread>
#include <vector>

#include "lib/json.hpp"

namespace keldora::bridge {
namespace {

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
  outbox.next_generation();
  EXPECT_FALSE(outbox.push("\"late reply\"", old_page));
  (void)outbox.push("\"new reply\"", outbox.generation());
  EXPECT_EQ(batches_of(outbox), (std::vector<std::string>{R"(["new reply"])"}));
}

TEST(Outbox, KeepsEachProducersOrderAndLosesNothing) {
  Outbox outbox({.max_messages = 64, .max_bytes = 1 << 20});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&outbox, t] {
      for (int i = 0; i < kPerThread; ++i) (void)outbox.push(fmt::format("[{},{}]", t, i));
    });
  }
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
  while (received < kThreads * kPerThread) {
    consume();
    std::this_thread::yield();
  }
  for (auto& p : producers) p.join();
  consume();
  EXPECT_EQ(received, kThreads * kPerThread);
}

std::string log_line(std::string_view service, int seq, std::string_view stream = "stdout") {
  return fmt::format(
      R"({{"projectId":"p","serviceId":"{}","command":"run {}","commandIndex":1,"totalCommands":2,"stream":"{}","line":"{}"}})",
      service, seq, stream, seq);
}

// Every message of every batch, in the order the page receives them.
Json messages_of(Outbox& outbox) {
  Json all = Json::array();
  while (auto batch = outbox.take_batch()) {
    for (auto& m : Json::parse(*batch)) all.push_back(std::move(m));
  }
  return all;
}

// The log lines (and markers) of one service as the page receives them: "12", or "… 5 lines
// skipped".
std::vector<std::string> lines_of(const Json& messages, std::string_view service) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m["name"] == "service-log" && m["payload"]["serviceId"] == service) {
      out.push_back(m["payload"]["line"].get<std::string>());
    }
  }
  return out;
}

TEST(Outbox, ControlMessagesTravelFirstAndEachLaneKeepsItsOrder) {
  Outbox outbox({.max_messages = 4});
  (void)outbox.push_event("service-log", log_line("a", 0));
  (void)outbox.push_event("pty-output", R"({"sessionId":"t","data":"x"})");
  (void)outbox.push_event("service-log", log_line("a", 1));
  (void)outbox.push_event("service-status", R"({"status":"stopped"})");
  (void)outbox.push(R"({"kind":"reply","id":7,"ok":true,"value":null})");
  (void)outbox.push_event("pty-exit", R"({"sessionId":"t","exitCode":0})");
  (void)outbox.push_event("service-log", log_line("a", 2));

  const auto first = Json::parse(*outbox.take_batch());
  ASSERT_EQ(first.size(), 4u) << first;
  EXPECT_EQ(first[0]["kind"], "reply");
  EXPECT_EQ(first[1]["payload"]["line"], "0");
  EXPECT_EQ(first[2]["name"], "pty-output");
  EXPECT_EQ(first[3]["payload"]["line"], "1");
  // Output leaves in the order it was pushed, across its two lanes; a service's status never
  // overtakes its lines, nor a session's exit its last output.
  const auto second = Json::parse(*outbox.take_batch());
  ASSERT_EQ(second.size(), 3u) << second;
  EXPECT_EQ(second[0]["name"], "service-status");
  EXPECT_EQ(second[1]["name"], "pty-exit");
  EXPECT_EQ(second[2]["payload"]["line"], "2");

  // A reply pushed while output is queued overtakes it.
  for (int i = 0; i < 10; ++i) (void)outbox.push_event("service-log", log_line("a", i));
  (void)outbox.take_batch();
  (void)outbox.push(R"({"kind":"reply","id":8,"ok":true,"value":null})");
  EXPECT_EQ(Json::parse(*outbox.take_batch())[0]["id"], 8);
}

TEST(Outbox, CutsEachServicesPendingLinesToTheNewestWithOneMarker) {
  Outbox outbox({.log_max_messages = 100, .log_keep_per_service = 10});
  // "a" floods, "b" says little: only "a" loses lines.
  for (int i = 0; i < 97; ++i) (void)outbox.push_event("service-log", log_line("a", i));
  for (int i = 0; i < 3; ++i) (void)outbox.push_event("service-log", log_line("b", i));
  (void)outbox.push_event("service-status", R"({"status":"running"})");

  const Json messages = messages_of(outbox);
  // A status is never cut, and keeps its place after the lines before it.
  EXPECT_EQ(messages.back()["name"], "service-status");
  const std::vector<std::string> a = lines_of(messages, "a");
  // The page keeps ten entries per service: nine lines and the note about the rest.
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0], "\u2026 88 lines skipped");
  for (int i = 1; i < 10; ++i) EXPECT_EQ(a[i], std::to_string(87 + i));
  EXPECT_EQ(lines_of(messages, "b"), (std::vector<std::string>{"0", "1", "2"}));

  // The marker is the newest dropped line with its stream and text replaced.
  const auto marker = std::find_if(messages.begin(), messages.end(), [](const Json& m) {
    return m["payload"].value("stream", "") == "system";
  });
  ASSERT_NE(marker, messages.end());
  EXPECT_EQ((*marker)["payload"],
            Json::parse(R"({"projectId":"p","serviceId":"a","command":"run 87","commandIndex":1,)"
                        R"("totalCommands":2,"stream":"system","line":"… 88 lines skipped"})"));
}

TEST(Outbox, LaterCutsAddToThePendingMarker) {
  Outbox outbox({.log_max_messages = 20, .log_keep_per_service = 5});
  constexpr int kPushed = 500;
  for (int i = 0; i < kPushed; ++i) (void)outbox.push_event("service-log", log_line("a", i));
  EXPECT_LT(outbox.size(), 20u);

  const std::vector<std::string> a = lines_of(messages_of(outbox), "a");
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(
      std::count_if(a.begin(), a.end(), [](const auto& l) { return l.starts_with("\u2026"); }), 1)
      << fmt::format("{}", fmt::join(a, " | "));
  // Nothing unaccounted for: the marker's count and the lines kept add up to what was pushed.
  const int skipped = std::stoi(a[0].substr(std::string("\u2026 ").size()));
  EXPECT_EQ(skipped + static_cast<int>(a.size()) - 1, kPushed);
  EXPECT_EQ(a.back(), std::to_string(kPushed - 1));
}

TEST(Outbox, LogBytesStayUnderTheirBoundWhateverTheLineLength) {
  Outbox outbox({.log_max_bytes = 64 << 10});
  const std::string long_text(4000, 'x');
  for (int i = 0; i < 1000; ++i) {
    (void)outbox.push_event("service-log", log_line(i % 2 ? "a" : "b", i) + long_text);
    ASSERT_LE(outbox.log_bytes(), size_t{64} << 10) << "after line " << i;
  }
}

TEST(Outbox, TerminalOutputAndEveryLinePagesAreNeverCut) {
  Outbox outbox({.log_max_messages = 10, .terminal_max_bytes = 100});
  outbox.set_keep_every_line(true);
  for (int i = 0; i < 50; ++i) {
    (void)outbox.push_event("service-log", log_line("a", i));
    (void)outbox.push_event("pty-output", R"({"sessionId":"t","data":"0123456789"})");
  }
  EXPECT_TRUE(outbox.log_over_bound());
  EXPECT_TRUE(outbox.terminal_over_bound());
  const Json messages = messages_of(outbox);
  const std::vector<std::string> a = lines_of(messages, "a");
  ASSERT_EQ(a.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a[i], std::to_string(i));
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const Json& m) { return m["name"] == "pty-output"; }),
            50);
  EXPECT_FALSE(outbox.log_over_bound());
  EXPECT_EQ(outbox.terminal_bytes(), 0u);
}

// A group reads as its lines pushed one by one, in either frame, and a transfer ends before a
// group rather than inside it; a reader that falls behind has it cut line by line like any other,
// with every line accounted for.
TEST(Outbox, AGroupOfLinesReadsAsItsLinesAndIsCutLineByLine) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 30; ++i) payloads.push_back(log_line("a", i));
  const auto group = std::make_shared<const LogGroup>(LogGroup::of("service-log", payloads));
  for (const bool lines : {false, true}) {
    const BatchFrame frame{.before = {}, .after = {}, .lines = lines};
    Outbox whole({.max_messages = 40}, frame);
    Outbox each({.max_messages = 40}, frame);
    for (Outbox* outbox : {&whole, &each}) {
      outbox->set_keep_every_line(true);
      (void)outbox->push("1");
      (void)outbox->push_event("service-log", log_line("a", -1));
    }
    for (int i = 0; i < 2; ++i) {
      (void)whole.push_log_group(group);
      (void)each.push_events("service-log", payloads, /*take=*/false);
    }
    EXPECT_EQ(whole.size(), 62u);
    const auto messages = [&](Outbox& outbox) {
      std::vector<std::string> out;
      for (const std::string& batch : batches_of(outbox)) {
        std::vector<std::string> in_batch;
        if (lines) {
          EXPECT_TRUE(batch.ends_with('\n'));
          for (const auto part : std::views::split(std::string_view(batch), '\n')) {
            if (!part.empty()) in_batch.emplace_back(part.begin(), part.end());
          }
        } else {
          for (const Json& m : Json::parse(batch)) in_batch.push_back(m.dump());
        }
        EXPECT_LE(in_batch.size(), 40u);
        out.insert(out.end(), in_batch.begin(), in_batch.end());
        out.push_back("|");  // where the transfer ended
      }
      return out;
    };
    const auto got = messages(whole);
    EXPECT_EQ(std::count(got.begin(), got.end(), "|"), 2) << "the second group travels alone";
    auto want = messages(each);
    std::erase(want, "|");
    auto got_lines = got;
    std::erase(got_lines, "|");
    EXPECT_EQ(got_lines, want) << (lines ? "lines" : "array");
  }

  Outbox behind({.log_max_messages = 10, .log_keep_per_service = 4});
  behind.set_keep_every_line(true, WhenBehind::kSkip);
  (void)behind.push_log_group(group);
  EXPECT_TRUE(behind.log_over_bound());
  behind.fall_behind_skip();
  (void)behind.push_log_group(group);  // now queued line by line, and cut again
  const std::vector<std::string> a = lines_of(messages_of(behind), "a");
  ASSERT_EQ(a.size(), 4u) << fmt::format("{}", fmt::join(a, " | "));
  EXPECT_EQ(a[0], "\u2026 57 lines skipped (this reader fell behind)");
  EXPECT_EQ(a.back(), "29");

  Outbox abandoned;
  abandoned.set_keep_every_line(true);
  (void)abandoned.push_log_group(group);
  (void)abandoned.abandon([](uint64_t lost) { return std::to_string(lost); });
  EXPECT_EQ(batches_of(abandoned), (std::vector<std::string>{"[30]"}));
}

TEST(Outbox, BatchesCarryTheFrameAroundTheArray) {
  Outbox outbox({}, {.before = "receive(", .after = ")"});
  (void)outbox.push("1");
  (void)outbox.push_event("pty-output", "2");
  EXPECT_EQ(outbox.take_batch(),
            R"(receive([1,{"kind":"event","name":"pty-output","payload":2}]))");
}

}  // namespace
}  // namespace keldora::bridge

namespace keldora::bridge {
namespace {

// A stream consumer gets one message per line, every batch ending in a line feed, under the
// same caps as an array.
TEST(Outbox, LineBatchesCarryOneMessagePerLine) {
  Outbox outbox({.max_messages = 2, .max_bytes = 1000}, {.before = {}, .after = {}, .lines = true});
  (void)outbox.push("1");
  (void)outbox.push_event("service-log", R"({"line":"a"})");
  (void)outbox.push("2");
  EXPECT_EQ(batches_of(outbox),
            (std::vector<std::string>{
                "1\n2\n", R"({"kind":"event","name":"service-log","payload":{"line":"a"}})"
                          "\n"}));
}

}  // namespace
}  // namespace keldora::bridge
