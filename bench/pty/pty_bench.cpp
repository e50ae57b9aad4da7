// Prints the output throughput of one terminal session and the latency of a keystroke's echo.
// Runs bash (or $KELDORA_BENCH_SHELL) as a login shell with an empty home directory.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/event_sink.hpp"
#include "lib/task_pool.hpp"
#include "pty/pty_commands.hpp"
#include "pty/pty_manager.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts what a bridge would carry, and keeps the last payload so a waiter can look at it.
class CountingSink final : public keldora::EventSink {
 public:
  // Runs under the same mutex as the waiters' predicates, so counters and last payload always
  // change together from their point of view.
  void emit(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    if (name == "pty-output") {
      ++outputs_;
      // The size is that of the JSON text, so escapes and field names count too. It has to be read
      // before the payload is moved away below.
      bytes_ += payload_json.size();
    } else if (name == "pty-exit") {
      ++exits_;
    }
    // Every event replaces the payload, whatever its name, so a waiter's match sees only the
    // newest one.
    last_ = std::move(payload_json);
    changed_.notify_all();
  }

  struct Counts {
    size_t outputs = 0;
    size_t bytes = 0;
    size_t exits = 0;
  };
  Counts counts() {
    std::lock_guard lock(mutex_);
    return {outputs_, bytes_, exits_};
  }

  // Waits for an event after the `seen`-th output whose payload satisfies `match`.
  bool wait_output(size_t seen, const std::function<bool(const std::string&)>& match,
                   std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep as well, so an output that came between the
    // caller's counts() and this call is not lost. `match` runs with the mutex held and must not
    // call back into the sink.
    return changed_.wait_for(lock, timeout, [&] { return outputs_ > seen && match(last_); });
  }
  bool wait_exits(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The count is a running total since the sink was built, not the number of exits from now on.
    return changed_.wait_for(lock, timeout, [&] { return exits_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t outputs_ = 0;
  size_t bytes_ = 0;
  size_t exits_ = 0;
  std::string last_;
};

// Member order matters: the manager refers to the sink and the dispatcher to the pool, and
// destruction runs in reverse, so each is gone before what it refers to.
struct Bench {
  CountingSink sink;
  keldora::pty::PtyManager manager{sink};
  keldora::TaskPool pool;
  keldora::Dispatcher dispatcher{pool};
  Bench() { keldora::pty::register_pty_commands(dispatcher, manager); }

  std::string spawn() {
    // Read before the call, because the prompt may arrive before pty_spawn has returned.
    const size_t seen = sink.counts().outputs;
    const auto result = dispatcher.call_blocking("pty_spawn", {{"payload", {{"cols", 120}}}});
    if (!result) {
      std::fprintf(stderr, "spawn failed: %s\n", result.error().c_str());
      std::exit(1);
    }
    // The prompt.
    sink.wait_output(seen, [](const std::string&) { return true; });
    // The first output may be only part of the prompt; the pause lets the rest arrive before a
    // caller takes its starting counts.
    std::this_thread::sleep_for(200ms);
    return (*result)["sessionId"].get<std::string>();
  }
  void write(const std::string& id, const std::string& data) {
    const auto result =
        dispatcher.call_blocking("pty_write", {{"payload", {{"sessionId", id}, {"data", data}}}});
    if (!result) {
      std::fprintf(stderr, "write failed: %s\n", result.error().c_str());
      std::exit(1);
    }
  }
};

// Takes a copy, so sorting leaves the caller's samples in order. The index is rounded down: 3
// values at 0.5 give index 1, 1000 values at 0.99 give 989.01 and so index 989. `values` must not
// be empty.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void throughput(Bench& bench) {
  constexpr int kRuns = 3;
  std::vector<double> rates;
  for (int run = 0; run < kRuns; ++run) {
    const std::string id = bench.spawn();
    const auto before = bench.sink.counts();
    const auto start = Clock::now();
    // The shell reads `exit` once the pipeline is done, so the exit event marks the end of the
    // output and the timing includes the shell's own end.
    bench.write(id, "yes | head -c 50M; exit\n");
    // Exits of earlier runs stay in the total, hence one more than before this run.
    if (!bench.sink.wait_exits(before.exits + 1, 300s)) {
      std::fprintf(stderr, "the session did not end\n");
      std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const auto after = bench.sink.counts();
    const double megabytes = static_cast<double>(after.bytes - before.bytes) / 1e6;
    // head's 50M is binary, so this is 52.4 decimal megabytes, the same unit as the event figure.
    const double source = 50.0 * 1024 * 1024 / 1e6;  // what `yes` wrote, before "\n" -> "\r\n"
    rates.push_back(megabytes / seconds);
    fmt::print(
        "throughput run {}: {:.1f} MB of events ({} events, {:.0f} B/event) in {:.2f} s = {:.1f} "
        "MB/s of events, {:.1f} MB/s of program output\n",
        run + 1, megabytes, after.outputs - before.outputs,
        static_cast<double>(after.bytes - before.bytes) /
            static_cast<double>(after.outputs - before.outputs),
        seconds, megabytes / seconds, source / seconds);
    (void)bench.dispatcher.call_blocking("pty_close", {{"payload", {{"sessionId", id}}}});
  }
  fmt::print("throughput median: {:.1f} MB/s of events\n", percentile(rates, 0.5));
}

void latency(Bench& bench) {
  constexpr int kKeys = 1000;
  const std::string id = bench.spawn();
  std::vector<double> micros;
  micros.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    // Type a letter, then erase it, so the line stays short; each is one echo round trip.
    const bool letter = i % 2 == 0;
    // Taken before the write, since the echo can come back while pty_write is still returning.
    const size_t seen = bench.sink.counts().outputs;
    const auto start = Clock::now();
    bench.write(id, letter ? "x" : "\x7f");
    const bool echoed = bench.sink.wait_output(seen, [&](const std::string& payload) {
      // The closing quote makes the letter match only when "x" is the whole data. The erase is
      // recognised by the backspace in its echo, which JSON writes as a backslash and a "b".
      return payload.find(letter ? "\"data\":\"x\"" : "\\b") != std::string::npos;
    });
    if (!echoed) {
      std::fprintf(stderr, "no echo for keystroke %d\n", i);
      std::exit(1);
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  fmt::print(
      "echo round trip over {} keystrokes (pty_write call -> pty-output event): median {:.0f} us, "
      "p90 {:.0f} us, p99 {:.0f} us, max {:.0f} us\n",
      kKeys, percentile(micros, 0.5), percentile(micros, 0.9), percentile(micros, 0.99),
      percentile(micros, 1.0));
}

}  // namespace

int main() {
  char home[] = "/tmp/keldora-pty-bench-XXXXXX";
  // mkdtemp fills in the X's in place, so the name must be a writable array.
  if (::mkdtemp(home) == nullptr) return 1;
  const char* shell = std::getenv("KELDORA_BENCH_SHELL");
  ::setenv("SHELL", shell ? shell : "bash", 1);
  ::setenv("HOME", home, 1);
  {
    // Built after SHELL and HOME are set, and destroyed at the end of this scope, before the home
    // directory is removed.
    Bench bench;
    throughput(bench);
    latency(bench);
  }
  std::error_code ignored;
  // With an error code the call reports failure instead of throwing, so a leftover file does not
  // fail the benchmark.
  std::filesystem::remove_all(home, ignored);
  return 0;
}
