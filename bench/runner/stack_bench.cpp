// Readiness and dependencies at scale, through the dispatcher as the page drives it:
//  1. ten services, each a listener with a port readiness check: each one's own time from
//     start_service to ready, alone; then the same ten as a chain (each depends on the one
//     before), started from the top: the time to the last one ready, next to the sum of the
//     services' own times. The difference is what waiting and polling add.
//  2. twenty such services ready and idle: the core's own CPU over ten seconds (its process's
//     user + system time; the services are children and not counted).
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "lib/event_sink.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "runner/service_runner.hpp"
#include "testing/testing.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Remembers when each service last became ready.
class ReadySink final : public keldora::EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    if (name != "service-status") return;
    const auto status = keldora::Json::parse(payload);
    if (status.value("phase", "") != "running") return;
    std::lock_guard lock(mutex_);
    ready_[status["serviceId"].get<std::string>()] = Clock::now();
    changed_.notify_all();
  }
  void forget() {
    std::lock_guard lock(mutex_);
    ready_.clear();
  }
  // When `id` became ready; waits up to a minute.
  Clock::time_point wait_ready(const std::string& id) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(1), [&] { return ready_.contains(id); })) {
      std::fprintf(stderr, "%s never became ready\n", id.c_str());
      std::exit(1);
    }
    return ready_[id];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Clock::time_point> ready_;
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

std::string listener(uint16_t port) {
  return "exec python3 -c \"import socket, time; s = socket.socket(); "
         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', " +
         std::to_string(port) + ")); s.listen(); time.sleep(3600)\"";
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Stack {
  std::string project;
  std::vector<std::string> ids;
};

Stack make_stack(const keldora::Core& core, const std::string& name, int count, bool chained) {
  Stack stack;
  stack.project = call(core, "create_project", {{"payload", {{"name", name}}}})["project"]["id"];
  for (int i = 0; i < count; ++i) {
    const uint16_t port = keldora::testing::free_port();
    keldora::Json payload = {{"projectId", stack.project},
                             {"name", "svc " + std::to_string(i)},
                             {"port", std::to_string(port)},
                             {"commands", {listener(port)}},
                             {"readiness", {{"kind", "port"}}}};
    if (chained && i > 0) payload["dependsOn"] = {stack.ids.back()};
    stack.ids.push_back(call(core, "create_service", {{"payload", payload}})["id"]);
  }
  return stack;
}

void stop_all(keldora::Core& core, const Stack& stack) {
  for (const auto& id : stack.ids) {
    (void)core.dispatcher().call_blocking("stop_service",
                                          {{"projectId", stack.project}, {"serviceId", id}});
  }
  (void)core.context().runner.wait_until_idle(std::chrono::seconds(30));
}

}  // namespace

int main() {
  keldora::log::init_from_environment();
  char home_template[] = "/tmp/keldora-stack-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(home_template);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ReadySink sink;
  auto opened = keldora::Core::open({.data_dir = root / "data", .events = &sink});
  if (!opened) {
    std::fprintf(stderr, "core: %s\n", opened.error().c_str());
    return 1;
  }
  auto& core = **opened;

  // 1. Each alone, then the chain.
  const Stack chain = make_stack(core, "Chain", 10, true);
  double own_sum = 0;
  for (const auto& id : chain.ids) {
    // Alone: its dependencies run already, so only its own start counts.
    const auto began = Clock::now();
    call(core, "start_service", {{"projectId", chain.project}, {"serviceId", id}});
    own_sum += seconds(sink.wait_ready(id) - began);
  }
  stop_all(core, chain);
  sink.forget();
  const auto began = Clock::now();
  call(core, "start_service", {{"projectId", chain.project}, {"serviceId", chain.ids.back()}});
  const double chained = seconds(sink.wait_ready(chain.ids.back()) - began);
  std::printf(
      "10-service chain, port readiness: all ready after %.3f s; sum of own starts %.3f s;"
      " added %+.0f ms (goal: at most 200 ms)\n",
      chained, own_sum, (chained - own_sum) * 1000);
  stop_all(core, chain);

  // 2. Twenty idle services.
  sink.forget();
  const Stack idle = make_stack(core, "Idle", 20, false);
  for (const auto& id : idle.ids) {
    call(core, "start_service", {{"projectId", idle.project}, {"serviceId", id}});
  }
  for (const auto& id : idle.ids) (void)sink.wait_ready(id);
  ::sleep(1);  // anything still settling after the last ready
  const double cpu_before = cpu_seconds();
  const auto idle_began = Clock::now();
  ::sleep(10);
  const double cpu = (cpu_seconds() - cpu_before) / seconds(Clock::now() - idle_began) * 100;
  std::printf("20 idle services, readiness done: core CPU %.3f %% of a core (goal: under 0.5 %%)\n",
              cpu);
  stop_all(core, idle);
  opened->reset();
  std::filesystem::remove_all(root);
  return 0;
}
