/*
 * Keeps one line per service under a single mutex and lets a dependent's chain block on the lines
 * of others. Writers change a line under the lock, then notify after releasing it, so a woken
 * waiter can take the mutex at once. Waiters hold no state in the board: each wake rescans the
 * dependencies from scratch.
 */
#include "runner/progress_board.hpp"

namespace keldora::runner {

void ProgressBoard::begin(const ServiceKey& key) {
  {
    std::lock_guard lock(mutex_);
    lines_[key] = Line{.progress = {}, .running = true, .end = std::nullopt};
  }
  changed_.notify_all();
}

void ProgressBoard::update(const ServiceKey& key, StatusPhase phase, uint64_t restarts,
                           bool ready) {
  {
    std::lock_guard lock(mutex_);
    // Creates a line when the key has none, but leaves `running` false, so only `begin` makes the
    // service count as running.
    Line& line = lines_[key];
    line.progress = {.phase = phase, .restarts = restarts, .ready = ready};
  }
  changed_.notify_all();
}

void ProgressBoard::finish(const ServiceKey& key, ChainEnd end) {
  {
    std::lock_guard lock(mutex_);
    Line& line = lines_[key];
    line.running = false;
    // Phase and restarts keep their last values, though `progress` hides them once `running` is
    // false.
    line.progress.ready = false;
    line.end = end;
  }
  changed_.notify_all();
}

std::optional<ServiceProgress> ProgressBoard::progress(const ServiceKey& key) const {
  std::lock_guard lock(mutex_);
  const auto it = lines_.find(key);
  if (it == lines_.end() || !it->second.running) return std::nullopt;
  return it->second.progress;
}

DependencyWait ProgressBoard::wait_for(
    const std::vector<ServiceKey>& dependencies, const std::function<bool()>& stopped,
    const std::function<void(const std::vector<std::string>&)>& on_pending) {
  std::vector<std::string> reported;
  bool first = true;
  for (;;) {
    std::vector<std::string> pending;
    std::optional<DependencyWait> verdict;
    {
      std::unique_lock lock(mutex_);
      // Runs with the mutex held, so `stopped` must not call back into this board.
      if (stopped()) return {.kind = DependencyWait::Kind::kStopped, .service_id = {}};
      for (const ServiceKey& key : dependencies) {
        const auto it = lines_.find(key);
        if (it != lines_.end() && it->second.running) {
          const ServiceProgress& progress = it->second.progress;
          // A run that failed its readiness check goes on, but will not become ready.
          if (!progress.ready && progress.phase == StatusPhase::kError) {
            verdict = DependencyWait{.kind = DependencyWait::Kind::kUnavailable,
                                     .service_id = key.service_id,
                                     .end = ChainEnd::kFailed};
            break;
          }
          if (!progress.ready) pending.push_back(key.service_id);
          continue;
        }
        // A key without a line has no end, which is reported as kFailed below.
        const auto end = it == lines_.end() ? std::nullopt : it->second.end;
        if (end == ChainEnd::kCompleted) continue;
        verdict = DependencyWait{.kind = DependencyWait::Kind::kUnavailable,
                                 .service_id = key.service_id,
                                 .end = end.value_or(ChainEnd::kFailed)};
        break;
      }
      if (verdict) return *verdict;
      if (pending.empty()) return {.kind = DependencyWait::Kind::kReady, .service_id = {}};
      // With a and b pending, the first pass reports {a, b}; the next finds the same set and
      // sleeps. Once a is ready, {b} differs and is reported.
      if (!first && pending == reported) {
        changed_.wait(lock);
        continue;
      }
    }
    first = false;
    reported = pending;
    // The lock is released here, so lines may change meanwhile; looping back to rescan before any
    // sleep catches that.
    on_pending(pending);
  }
}

void ProgressBoard::wake_all() {
  // Taking the lock orders the wake after a waiter's look at its stop flag.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

}  // namespace keldora::runner
