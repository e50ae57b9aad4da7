/*
 * Turns the end of one run into a decision, from the doubling count and restart times that earlier
 * calls left in the object; an end the mode does not restart returns before either changes.
 */
#include "runner/restart_policy.hpp"

#include <algorithm>

namespace keldora::runner {

RestartPolicy::RestartPolicy(std::string_view mode, RestartTiming timing)
    : on_failure_(mode == "on-failure" || mode == "always"),
      on_success_(mode == "always"),
      timing_(timing) {}

RestartPolicy::Decision RestartPolicy::after_run(RunEnd end,
                                                 std::chrono::steady_clock::duration ran_for,
                                                 std::chrono::steady_clock::time_point now) {
  const bool wanted =
      (end == RunEnd::kFailed && on_failure_) || (end == RunEnd::kSucceeded && on_success_);
  if (!wanted) return {.kind = Decision::Kind::kDone};
  if (ran_for >= timing_.reset_after) doublings_ = 0;
  while (!recent_.empty() && now - recent_.front() > timing_.window) recent_.pop_front();
  if (recent_.size() >= timing_.max_restarts) return {.kind = Decision::Kind::kGiveUp};
  auto delay = timing_.first_delay;
  // Stops once the cap is reached, so a high count cannot overflow the delay. From 1 s with a cap
  // of 30 s, five doublings give 32 s, cut to 30 below.
  for (uint32_t i = 0; i < doublings_ && delay < timing_.max_delay; ++i) delay *= 2;
  delay = std::min(delay, timing_.max_delay);
  ++doublings_;
  ++restarts_;
  recent_.push_back(now);
  return {.kind = Decision::Kind::kRestart, .delay = delay};
}

}  // namespace keldora::runner
