#pragma once
// At most one run of a job per key at a time: a call that arrives while the job for its key is
// running waits for that run and gets its answer, instead of starting another. Used so that
// overlapping polls of one project's git state cost one set of git runs.
//
// Thread-safe: one mutex guards the map of runs in flight; the job runs, and joiners wait,
// without it.
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace keldora::git {

template <typename Result>
class SingleFlight {
 public:
  // Runs `job` for `key`, or joins the run already in flight for it. Whatever a run yields
  // (a throw included) reaches every caller that shared it.
  Result run(std::string_view key, const std::function<Result()>& job) {
    std::promise<Result> promise;
    bool leading = false;
    std::shared_future<Result> shared;
    {
      std::lock_guard lock(mutex_);
      if (const auto found = in_flight_.find(key); found != in_flight_.end()) {
        shared = found->second;
      } else {
        shared = promise.get_future().share();
        in_flight_.emplace(std::string(key), shared);
        leading = true;
      }
    }
    if (!leading) return shared.get();
    try {
      Result result = job();
      finish(key);
      promise.set_value(result);
    } catch (...) {
      finish(key);
      promise.set_exception(std::current_exception());
    }
    return shared.get();
  }

 private:
  // The next call for the key starts afresh: a poll after this run sees the repository anew.
  void finish(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (const auto found = in_flight_.find(key); found != in_flight_.end()) in_flight_.erase(found);
  }

  std::mutex mutex_;  // guards in_flight_
  std::map<std::string, std::shared_future<Result>, std::less<>> in_flight_;
};

}  // namespace keldora::git
