/*
 * Checks the policy by feeding it run ends with made-up times, so no test sleeps: which ends each
 * mode restarts, how the delay grows and resets, and when the policy gives up.
 */
#include "runner/restart_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using Kind = RestartPolicy::Decision::Kind;
using RunEnd = RestartPolicy::RunEnd;

TEST(RestartPolicy, RestartsOnlyWhatItsModeAsksFor) {
  struct Case {
    const char* mode;
    RunEnd end;
    Kind expected;
  };
  const std::vector<Case> cases = {
      {"never", RunEnd::kFailed, Kind::kDone},
      {"never", RunEnd::kSucceeded, Kind::kDone},
      {"on-failure", RunEnd::kFailed, Kind::kRestart},
      {"on-failure", RunEnd::kSucceeded, Kind::kDone},
      {"always", RunEnd::kFailed, Kind::kRestart},
      {"always", RunEnd::kSucceeded, Kind::kRestart},
      {"always", RunEnd::kStopped, Kind::kDone},
      {"on-failure", RunEnd::kStopped, Kind::kDone},
  };
  for (const auto& c : cases) {
    // A new policy per case, so that restarts counted for one cannot delay or refuse the next.
    RestartPolicy policy(c.mode, {});
    EXPECT_EQ(policy.after_run(c.end, 1s, std::chrono::steady_clock::now()).kind, c.expected)
        << c.mode << " " << static_cast<int>(c.end);
  }
}

// Quick crashes back off 1, 2, 4, 8, 16 s and the sixth is given up on; slow ones, a minute
// apart, keep restarting after a second each.
TEST(RestartPolicy, BacksOffDoublingAndGivesUpAfterFiveRestartsWithinTwoMinutes) {
  RestartPolicy quick("on-failure", {});
  auto now = std::chrono::steady_clock::now();
  std::vector<long> delays;
  for (;;) {
    const auto decision = quick.after_run(RunEnd::kFailed, 100ms, now);
    if (decision.kind != Kind::kRestart) {
      EXPECT_EQ(decision.kind, Kind::kGiveUp);
      break;
    }
    delays.push_back(decision.delay.count());
    // Delays of 31 s and five runs of 100 ms put the sixth end at 31.5 s, with all five restarts
    // still inside the window.
    now += decision.delay + 100ms;
  }
  EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000}));
  EXPECT_EQ(quick.restarts(), 5u);

  RestartPolicy slow("always", {});
  now = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    const auto decision = slow.after_run(RunEnd::kSucceeded, 61s, now);
    ASSERT_EQ(decision.kind, Kind::kRestart) << i;
    EXPECT_EQ(decision.delay, 1s) << "a run of a minute starts the doubling over";
    // At 62 s apart, the restart before last is 124 s old and dropped, so at most one is counted
    // at each end.
    now += 62s;
  }
}

TEST(RestartPolicy, TheDelayStopsGrowingAtItsCap) {
  RestartPolicy policy("always", {.max_restarts = 100});
  auto now = std::chrono::steady_clock::now();
  std::chrono::milliseconds last{};
  for (int i = 0; i < 8; ++i) {
    // A run of 0 s does not reset the doubling, however long the gap between ends: 1, 2, 4, 8, 16,
    // then 30 s for the last three.
    last = policy.after_run(RunEnd::kFailed, 0s, now).delay;
    now += 1h;  // outside the window, so only the cap counts
  }
  EXPECT_EQ(last, 30s);
}

}  // namespace
}  // namespace keldora::runner
