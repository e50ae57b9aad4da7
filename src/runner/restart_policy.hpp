#pragma once
// Whether a service whose run ended is started again, and when: "never" (the default), on
// "on-failure" after a failed run, "always" after any run that was not stopped. The delay starts
// at one second and doubles up to half a minute; a run that lasted a minute starts the doubling
// over. A service that already had `max_restarts` restarts within the window is given up on.
// Pure: the caller says how each run ended and when.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>

namespace keldora::runner {

struct RestartTiming {
  std::chrono::milliseconds first_delay = std::chrono::seconds(1);
  std::chrono::milliseconds max_delay = std::chrono::seconds(30);
  std::chrono::milliseconds reset_after = std::chrono::seconds(60);
  std::chrono::milliseconds window = std::chrono::minutes(2);
  uint64_t max_restarts = 5;
};

inline constexpr std::string_view kGaveUpRestarting =
    "stopped restarting after 5 crashes in 2 minutes";

class RestartPolicy {
 public:
  enum class RunEnd { kSucceeded, kFailed, kStopped };
  struct Decision {
    enum class Kind { kDone, kRestart, kGiveUp };
    Kind kind;
    std::chrono::milliseconds delay{0};  // kRestart
  };

  RestartPolicy(std::string_view mode, RestartTiming timing);

  // Decides after a run that lasted `ran_for` ended at `now`; a restart is counted at once.
  [[nodiscard]] Decision after_run(RunEnd end, std::chrono::steady_clock::duration ran_for,
                                   std::chrono::steady_clock::time_point now);
  [[nodiscard]] uint64_t restarts() const { return restarts_; }

 private:
  bool on_failure_ = false;
  bool on_success_ = false;
  RestartTiming timing_;
  uint64_t restarts_ = 0;
  uint32_t doublings_ = 0;
  std::deque<std::chrono::steady_clock::time_point> recent_;
};

}  // namespace keldora::runner
