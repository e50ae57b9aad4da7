#pragma once
// Whether a started service is ready: the check a service stores (db::Readiness) run against the
// live process. "port" connects to the service's numeric port on localhost (IPv4 and IPv6, as
// dev servers bind either); "http" sends a GET to its target (http:// only) and wants a 2xx or
// 3xx status; "command" runs its target through the service's launch (login shell, rc file,
// directory and variables) and wants exit 0; "log" waits for an output line that matches its
// target (an ECMAScript regular expression), fed by the chain's readers.
//
// The polling kinds probe at once, then at growing intervals (from 50 ms, doubling, up to the
// check's interval), so a check that passes quickly adds no more than a few tens of
// milliseconds; once a check has passed nothing polls any more. Every wait ends early on a stop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/records.hpp"
#include "runner/env_file.hpp"
#include "runner/service_marker.hpp"
#include "runner/stop_flag.hpp"

namespace keldora::runner {

inline constexpr auto kDefaultReadinessInterval = std::chrono::milliseconds(1000);

// The check as the phases and messages name it: "port 5432", "http://localhost:8080/health",
// "log /ready in \d+ ms/", "pg_isready -h localhost".
[[nodiscard]] std::string describe_readiness(const db::Readiness& check,
                                             std::optional<uint16_t> port);

// Matches a service's output lines against a "log" check's pattern. The reader threads test each
// line until the pattern matched (after that it costs one atomic load) and mark the match once
// the line has been handed on, so that "ready" never reaches anyone before the line that made it.
class LogReadiness {
 public:
  // The error names the pattern and what is wrong with it.
  [[nodiscard]] static std::expected<std::shared_ptr<LogReadiness>, std::string> create(
      std::string_view pattern);
  ~LogReadiness();
  LogReadiness(const LogReadiness&) = delete;
  LogReadiness& operator=(const LogReadiness&) = delete;

  [[nodiscard]] bool matches(std::string_view line);  // thread-safe
  void mark_matched();                                // wakes `wait`
  void feed(std::string_view line) {
    if (matches(line)) mark_matched();
  }
  [[nodiscard]] bool matched() const;
  // Blocks until a line matched (true), or until `deadline` or a stop (false).
  [[nodiscard]] bool wait(std::chrono::steady_clock::time_point deadline, const StopReceiver& stop);

 private:
  struct State;
  explicit LogReadiness(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What the check of one run needs.
struct ReadinessInputs {
  const db::Readiness& check;
  std::optional<uint16_t> port;  // the service's numeric port, if it has one
  const std::optional<std::string>& directory;
  const Variables& variables;
  const ServiceRun* run = nullptr;  // the command check's processes belong to the service's run
  LogReadiness* log = nullptr;      // the "log" kind's matcher, fed by the readers
};

enum class ReadinessOutcome { kReady, kTimedOut, kStopped };

struct ReadinessResult {
  ReadinessOutcome outcome;
  // kTimedOut: the message of the "degraded" status, naming the check and the last reason it did
  // not pass, e.g. "Not ready after 60 s: http://localhost:8080/health answered 503".
  std::string message;
};

// Runs the check until it passes, its timeout (check.timeout_seconds, from now) passes, or the
// service is stopped. A check that cannot work at all (an https target, a port check without a
// numeric port, a command check without a command) times out at once with a message that says
// why. Blocks the calling thread (the service's chain).
[[nodiscard]] ReadinessResult wait_until_ready(const ReadinessInputs& inputs,
                                               const StopReceiver& stop);

}  // namespace keldora::runner
