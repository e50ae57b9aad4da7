#pragma once
// The part of `keldora up` that does not care where the core is: follows the chosen services'
// statuses, starts them in order, waits for a stop signal or for their end, stops them in
// reverse order. The caller brings a way to send commands and routes the core's status events
// to `on_status` (through the printing sink).
//
// A run is over when every service it started has sent the status that ends its run (phase
// "ended"); the lines of a service come before that status, so nothing of it is still on the
// way then. Services that were already running (started by the window or another `keldora up`)
// are followed, neither waited for nor stopped. Stop signals: the first stops what this run
// started, one by one in reverse order, each given a few seconds for its end; another signal
// after that leaves at once (the stops not sent yet are sent without waiting).
//
// Threads: `run` on one thread; the `on_*` calls and the replies from any thread. Replies may
// come after `run` has returned (when it left at once): the caller keeps the run until the
// connection or the owner that answers is gone.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/log_format.hpp"
#include "cli/up_plan.hpp"
#include "lib/dispatcher.hpp"
#include "lib/json.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::cli {

using CallCommand = std::function<CommandResult(std::string_view name, Json args)>;
// Sends a command and returns at once; `reply` runs once, on any thread.
using SendCommand = std::function<void(std::string_view name, Json args, ReplyFn reply)>;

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

  // Runs to the end; `signal_fd` is StopSignals' descriptor (each read of it is one stop
  // signal). Returns the exit status.
  [[nodiscard]] int run(const SendCommand& send, int signal_fd);

  // After `run`: a stop signal came while it was already stopping; the caller leaves without
  // waiting for anything more.
  [[nodiscard]] bool leaving() const;
  // The ids of the services this run started itself.
  [[nodiscard]] std::vector<std::string> started_here() const;

 private:
  enum class State { kNotStarted, kStarting, kRunning, kEnded };
  struct Service {
    State state = State::kNotStarted;
    bool failed = false;
    // Started by this run; false for a service that was already running.
    bool ours = true;
    bool stop_sent = false;
    std::optional<std::string> stop_error;
  };
  // What else ends a wait than what it waits for: any stop request, or only leaving.
  enum class Until { kStop, kLeave };

  // Waits until `done` holds (checked under the lock); false when the wait ended otherwise.
  bool wait(const std::function<bool()>& done, int signal_fd, Until until, int timeout_ms = -1);
  void wake();
  void take_signals(int signal_fd);
  [[nodiscard]] bool all_ended() const;  // mutex_ held: all of ours; never without
  void start(const SendCommand& send, size_t index, int signal_fd);
  void stop(const SendCommand& send, int signal_fd);
  [[nodiscard]] Json target(size_t index) const;

  UpPlan plan_;
  UniqueFd wake_fd_;
  mutable std::mutex mutex_;
  std::vector<Service> services_;  // guarded by mutex_, parallel to plan_.services
  bool stopping_ = false;          // guarded by mutex_: a stop was asked for
  bool leaving_ = false;           // guarded by mutex_: ...and asked for again
  bool connection_lost_ = false;   // guarded by mutex_: ends every wait
};

}  // namespace keldora::cli
