// The log pipeline of a chatty service: its long-lived command writes 1,000,000 lines of 80 bytes
// through stdio; the service runs through `start_service` of a real core, and the event sink
// serialises every event to the bridge message the page would receive and counts its bytes.
// Prints lines per second until the last `service-log` line, the core's CPU seconds, and the
// same producer through `| wc -l` for comparison. Every line is checked to arrive, in order.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "lib/event_sink.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kLines = 1'000'000;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// What a bridge does with an event: one message text per event, queued for the page. Here the
// text is counted and dropped; stdout lines are checked for order.
class WireSink final : public keldora::EventSink {
 public:
  void emit(std::string_view name, std::string payload_json) override {
    std::string message;
    message.reserve(payload_json.size() + name.size() + 40);
    message += "{\"kind\":\"event\",\"name\":\"";
    message += name;
    message += "\",\"payload\":";
    message += payload_json;
    message += '}';
    std::lock_guard lock(mutex_);
    bytes_ += message.size();
    ++events_;
    // A stdout line of the producer ends the payload with
    //   "stream":"stdout","line":"<7 digits><72 x>"}
    // so the order check looks at fixed places from the end instead of parsing.
    constexpr std::string_view kStdout = "\"stream\":\"stdout\",\"line\":\"";
    constexpr size_t kTail = 80 + 1;  // 79 line bytes, the quote and the brace
    if (name == "service-log" && payload_json.size() > kStdout.size() + kTail &&
        std::string_view(payload_json)
                .substr(payload_json.size() - kTail - kStdout.size(), kStdout.size()) == kStdout) {
      long number = 0;
      for (size_t i = payload_json.size() - kTail; i < payload_json.size() - kTail + 7; ++i)
        number = number * 10 + (payload_json[i] - '0');
      if (number != lines_ + 1) ++out_of_order_;
      if (++lines_ == kLines) last_line_at_ = Clock::now();
    }
    if (name == "service-status" &&
        payload_json.find("\"status\":\"stopped\"") != std::string::npos &&
        payload_json.find("\"message\"") == std::string::npos) {
      finished_ = true;
      changed_.notify_all();
    }
  }

  void reset() {
    std::lock_guard lock(mutex_);
    bytes_ = events_ = 0;
    lines_ = out_of_order_ = 0;
    finished_ = false;
  }
  bool wait_finished(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t bytes_ = 0;
  size_t events_ = 0;
  long lines_ = 0;
  long out_of_order_ = 0;
  bool finished_ = false;
  Clock::time_point last_line_at_;
};

keldora::Json call(const keldora::Core& core, std::string_view name, keldora::Json args) {
  auto result = core.dispatcher().call_blocking(name, std::move(args));
  if (!result) {
    std::fprintf(stderr, "%.*s failed: %s\n", int(name.size()), name.data(),
                 result.error().c_str());
    std::exit(1);
  }
  return *result;
}

double wc_baseline_seconds() {
  const std::string command =
      std::string(KELDORA_LOG_PRODUCER) + " " + std::to_string(kLines) + " | wc -l > /dev/null";
  const auto began = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "baseline failed\n");
  return seconds_between(began, Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  keldora::log::init_from_environment();
  char home_template[] = "/tmp/keldora-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(home_template);
  // An empty home: the user's shell configuration is not what is measured.
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);

  WireSink sink;
  auto opened = keldora::Core::open({.data_dir = root / "data", .events = &sink});
  if (!opened) {
    std::fprintf(stderr, "core: %s\n", opened.error().c_str());
    return 1;
  }
  const auto& core = **opened;
  const auto project = call(core, "create_project", {{"payload", {{"name", "Bench"}}}});
  const std::string project_id = project["project"]["id"];
  const auto service =
      call(core, "create_service",
           {{"payload",
             {{"projectId", project_id},
              {"name", "chatty"},
              {"commands", {std::string(KELDORA_LOG_PRODUCER) + " " + std::to_string(kLines)}}}}});
  const std::string service_id = service["id"];

  std::printf("log pipeline: %ld lines of 80 bytes, %d runs\n", kLines, runs);
  std::printf("%-5s %14s %10s %10s %12s %14s %10s\n", "run", "lines/s", "seconds", "core cpu",
              "wire MB", "wc -l lines/s", "ratio");
  std::vector<double> rates;
  for (int run = 1; run <= runs; ++run) {
    const double baseline = wc_baseline_seconds();
    sink.reset();
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const auto began = Clock::now();
    call(core, "start_service", {{"projectId", project_id}, {"serviceId", service_id}});
    if (!sink.wait_finished(std::chrono::seconds(300))) {
      std::fprintf(stderr, "run %d did not finish\n", run);
      return 1;
    }
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    std::lock_guard lock(sink.mutex_);
    const double elapsed = seconds_between(began, sink.last_line_at_);
    if (sink.lines_ != kLines || sink.out_of_order_ != 0) {
      std::fprintf(stderr, "run %d: %ld lines, %ld out of order\n", run, sink.lines_,
                   sink.out_of_order_);
      return 1;
    }
    const double rate = kLines / elapsed;
    rates.push_back(rate);
    std::printf("%-5d %14.0f %10.3f %10.3f %12.1f %14.0f %9.2fx\n", run, rate, elapsed, cpu,
                sink.bytes_ / 1e6, kLines / baseline, rate / (kLines / baseline));
    // Let the chain leave the registry before the next start.
    for (int i = 0; i < 500; ++i) {
      if (call(core, "list_running_services", {{"projectId", project_id}}).empty()) break;
      ::usleep(10'000);
    }
  }
  std::sort(rates.begin(), rates.end());
  std::printf("median %.0f lines/s, every line delivered in order\n", rates[rates.size() / 2]);
  std::filesystem::remove_all(root);
  return 0;
}
