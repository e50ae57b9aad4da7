// A soak of the core through its dispatcher, as the page drives it: 20 services started and
// stopped, cycle after cycle (100 by default), then 100 terminal sessions opened and closed.
// Prints the core's open descriptors, threads and resident memory at the start, after the
// service cycles and at the end, and the time per cycle; a leak shows as a figure that grows.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "db/database.hpp"
#include "lib/event_sink.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kServices = 20;
constexpr int kSessions = 100;

keldora::Json call(const keldora::Core& core, std::string_view name, keldora::Json args) {
  auto result = core.dispatcher().call_blocking(name, std::move(args));
  if (!result) {
    std::fprintf(stderr, "%.*s failed: %s\n", int(name.size()), name.data(),
                 result.error().c_str());
    std::exit(1);
  }
  return *result;
}

size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// "Threads:" and "VmRSS:" of /proc/self/status.
std::pair<long, long> threads_and_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long threads = 0, rss = 0;
  while (status >> key) {
    if (key == "Threads:") status >> threads;
    if (key == "VmRSS:") status >> rss;
    status.ignore(4096, '\n');
  }
  return {threads, rss};
}

void print_figures(const char* when) {
  const auto [threads, rss] = threads_and_rss_kib();
  std::printf("%-24s %8zu %8ld %10.1f\n", when, open_descriptors(), threads, rss / 1024.0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 100;
  keldora::log::init_from_environment();
  char home_template[] = "/tmp/keldora-soak-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(home_template);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);

  keldora::NullEventSink sink;
  auto opened = keldora::Core::open({.data_dir = root / "data", .events = &sink});
  if (!opened) {
    std::fprintf(stderr, "core: %s\n", opened.error().c_str());
    return 1;
  }
  auto& core = **opened;
  const std::string project =
      call(core, "create_project", {{"payload", {{"name", "Soak"}}}})["project"]["id"];
  std::vector<std::string> services;
  for (int i = 0; i < kServices; ++i) {
    services.push_back(call(core, "create_service",
                            {{"payload",
                              {{"projectId", project},
                               {"name", "svc " + std::to_string(i)},
                               {"commands", {"echo ready", "sleep 600"}}}}})["id"]);
  }

  std::printf("soak: %d services x %d start/stop cycles, then %d terminal sessions\n", kServices,
              cycles, kSessions);
  std::printf("%-24s %8s %8s %10s\n", "", "fds", "threads", "RSS MiB");
  print_figures("start");
  const auto began = Clock::now();
  for (int cycle = 0; cycle < cycles; ++cycle) {
    for (const auto& id : services)
      call(core, "start_service", {{"projectId", project}, {"serviceId", id}});
    for (const auto& id : services) {
      // Until the long-lived command runs, so that the stop meets a real process group.
      for (int i = 0; i < 500; ++i) {
        const auto row = core.context().db.service(project, id);
        if (row && *row && (**row).status == "running") break;
        ::usleep(2'000);
      }
    }
    for (const auto& id : services)
      call(core, "stop_service", {{"projectId", project}, {"serviceId", id}});
    for (int i = 0; i < 1000; ++i) {
      if (call(core, "list_running_services", {{"projectId", project}}).empty()) break;
      ::usleep(5'000);
    }
  }
  const double per_cycle =
      std::chrono::duration<double>(Clock::now() - began).count() / std::max(cycles, 1);
  print_figures("after service cycles");
  for (int i = 0; i < kSessions; ++i) {
    const std::string session =
        call(core, "pty_spawn", {{"payload", {{"cols", 80}, {"rows", 24}}}})["sessionId"];
    call(core, "pty_close", {{"payload", {{"sessionId", session}}}});
  }
  ::usleep(200'000);
  print_figures("sessions just closed");
  // A shell that was not yet at its prompt misses the end of input and is hung up 2 s after the
  // close; what remains after that is a leak.
  ::usleep(3'000'000);
  print_figures("end");
  std::printf("%.3f s per cycle of %d starts and stops\n", per_cycle, kServices);
  opened->reset();
  std::filesystem::remove_all(root);
  return 0;
}
