#pragma once
// What each service's chain has reached, for the services that depend on it and for listings:
// its phase, its restarts, whether it is ready, and how its last chain ended. A chain writes its
// own line; a dependent's chain waits here until each of its dependencies is ready, or one of
// them can no longer become ready.
//
// Thread-safe: one mutex guards the lines and one condition variable wakes the waiters on every
// change and on `wake_all` (a stop).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runner/service_events.hpp"
#include "runner/service_key.hpp"

namespace keldora::runner {

// How a service's chain ended, as its dependents see it.
enum class ChainEnd {
  kCompleted,  // its long-lived command exited 0: a one-off such as a migration did its job
  kStopped,    // stopped before or after it was ready
  kFailed,     // it failed or gave up restarting
};

struct ServiceProgress {
  StatusPhase phase = StatusPhase::kStarting;
  uint64_t restarts = 0;
  bool ready = false;
};

// The result of waiting for dependencies.
struct DependencyWait {
  enum class Kind { kReady, kStopped, kUnavailable };
  Kind kind;
  std::string service_id;            // kUnavailable: the dependency that will not become ready
  ChainEnd end = ChainEnd::kFailed;  // kUnavailable: how it ended (kFailed when never started)
};

class ProgressBoard {
 public:
  // A chain begins: its line starts over (not ready, no restarts).
  void begin(const ServiceKey& key);
  void update(const ServiceKey& key, StatusPhase phase, uint64_t restarts, bool ready);
  // The chain is over; dependents still waiting learn how.
  void finish(const ServiceKey& key, ChainEnd end);
  [[nodiscard]] std::optional<ServiceProgress> progress(const ServiceKey& key) const;

  // Blocks until every dependency is ready (or completed), one of them cannot become ready (it
  // ended otherwise, is not running at all, or failed its readiness check), or `stopped()` turns
  // true. `on_pending` is
  // called, outside the lock, with the ids still awaited whenever that set changes (first with
  // the whole set, unless it is empty).
  [[nodiscard]] DependencyWait wait_for(
      const std::vector<ServiceKey>& dependencies, const std::function<bool()>& stopped,
      const std::function<void(const std::vector<std::string>&)>& on_pending);

  // Wakes every waiter so that it looks at its stop flag.
  void wake_all();

 private:
  struct Line {
    ServiceProgress progress;
    bool running = false;
    std::optional<ChainEnd> end;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<ServiceKey, Line, ServiceKeyHash> lines_;
};

}  // namespace keldora::runner
