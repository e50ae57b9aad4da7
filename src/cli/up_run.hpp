#pragma once
// The part of `keldora up` that does not care where the core is: follows the chosen services'
// statuses, starts them in order, waits for a stop signal or for their end, stops them in
// reverse order. The caller brings a way to call commands and routes the core's status events to
// `on_status` (through the printing sink).
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "cli/log_format.hpp"
#include "cli/up_plan.hpp"
#include "lib/dispatcher.hpp"
#include "lib/json.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::cli {

using CallCommand = std::function<CommandResult(std::string_view name, Json args)>;

class UpRun {
 public:
  explicit UpRun(UpPlan plan);
  UpRun(const UpRun&) = delete;
  UpRun& operator=(const UpRun&) = delete;

  // From any thread (the sink's emitters).
  void on_status(const StatusChange& change);
  void on_output_failed();
  // The owner that runs the services went away (attached runs): nothing is left to stop.
  void on_connection_lost();

  [[nodiscard]] const UpPlan& plan() const { return plan_; }

  // Runs to the end; `signal_fd` is StopSignals' descriptor. Returns the exit status.
  [[nodiscard]] int run(const CallCommand& call, int signal_fd);

 private:
  enum class State { kNotStarted, kStarting, kRunning, kEnded };
  struct Service {
    State state = State::kNotStarted;
    bool failed = false;
    // Started by this run. A service that was already running (started by the window or another
    // `keldora up`) is followed but neither waited for nor stopped.
    bool ours = true;
  };

  // Waits until `done` holds (checked under the lock) or a stop is asked for. True when `done`.
  bool wait(const std::function<bool()>& done, int signal_fd, int timeout_ms = -1);
  void wake();
  [[nodiscard]] bool settled(size_t index) const;  // mutex_ held
  [[nodiscard]] bool all_ended() const;            // mutex_ held: all of ours; never without

  UpPlan plan_;
  UniqueFd wake_fd_;
  mutable std::mutex mutex_;
  std::vector<Service> services_;  // guarded by mutex_, parallel to plan_.services
  bool stop_asked_ = false;        // guarded by mutex_
  bool connection_lost_ = false;   // guarded by mutex_
};

}  // namespace keldora::cli
