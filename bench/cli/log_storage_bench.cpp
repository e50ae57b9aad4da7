// What storing every line costs: `keldora up` on a service that prints 1,000,000 lines of 80
// bytes into `wc -l`, with the log writer storing them (a retention above a million, so every
// line stays) and with storage off (the test-only switch), next to the producer alone into
// `wc -l`, in the same run. After each stored run the table must hold every line of it.
//
// Printed per case: wall seconds, lines per second, the CPU seconds of the Keldora process itself,
// and storage's cost as the loss of throughput against storage off.
//
// Usage: cli_log_storage_bench [RUNS] (default 3).
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "timed_process.hpp"

namespace {

using keldora::bench::Outcome;
constexpr long kLines = 1'000'000;
const std::string kProducer = KELDORA_LOG_PRODUCER;
const std::string kKeldora = KELDORA_BINARY;

// The command into `wc -l`, which must count every line the producer printed.
Outcome into_wc(const std::vector<std::string>& argv, const std::filesystem::path& count) {
  const Outcome outcome = keldora::bench::into_wc(argv, count);
  const long n = keldora::bench::read_count(count);
  if (n < kLines) {
    std::fprintf(stderr, "wc -l counted %ld lines\n", n);
    std::exit(1);
  }
  return outcome;
}

// The producer's lines stored for the service's newest run.
long stored_lines(const std::filesystem::path& data) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((data / "sqlite" / "keldora.db").c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    std::exit(1);
  }
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT SUM(line_count) FROM service_logs WHERE project_id = 'bench' AND "
                     "service_id = 'chatty' AND stream = 'stdout' AND run = (SELECT MAX(run) FROM "
                     "service_logs WHERE project_id = 'bench' AND service_id = 'chatty')",
                     -1, &query, nullptr);
  const long n = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int64(query, 0) : -1;
  sqlite3_finalize(query);
  sqlite3_close(db);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  char root_template[] = "/tmp/keldora-storage-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(root_template);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  ::setenv("KELDORA_TEST_HOOKS", "1", 1);
  // Far above what the runs print, so no run pays for pruning an earlier one.
  ::setenv("KELDORA_TEST_LOG_RETENTION", "1000000000:1000000000000", 1);
  const std::filesystem::path data = root / "data";
  {
    auto opened = keldora::Core::open({.data_dir = data, .events = nullptr});
    if (!opened) return 1;
    const auto& dispatcher = (*opened)->dispatcher();
    for (const auto& [name, args] :
         {std::pair<const char*, keldora::Json>{"create_project",
                                                {{"payload", {{"name", "bench"}}}}},
          std::pair<const char*, keldora::Json>{
              "create_service",
              {{"payload",
                {{"projectId", "bench"},
                 {"name", "chatty"},
                 {"commands", {kProducer + " " + std::to_string(kLines)}}}}}}}) {
      if (!dispatcher.call_blocking(name, args)) return 1;
    }
  }
  const auto count = root / "count.txt";
  const std::vector<std::string> up = {kKeldora, "--data-dir", data.string(),
                                       "up",     "bench",      "chatty"};
  std::printf("keldora up | wc -l: %ld lines of 80 bytes, %d runs\n", kLines, runs);
  std::printf("%-4s %-26s %9s %12s %10s\n", "run", "case", "wall s", "lines/s", "cpu s");
  std::vector<double> costs;
  for (int run = 1; run <= runs; ++run) {
    const Outcome plain = into_wc({kProducer, std::to_string(kLines)}, count);
    ::setenv("KELDORA_TEST_LOG_STORAGE", "off", 1);
    const Outcome off = into_wc(up, count);
    ::unsetenv("KELDORA_TEST_LOG_STORAGE");
    const Outcome on = into_wc(up, count);
    const long stored = stored_lines(data);
    if (stored != kLines) {
      std::fprintf(stderr, "run %d: %ld of %ld lines stored\n", run, stored, kLines);
      return 1;
    }
    const auto print = [&](const char* what, const Outcome& o) {
      std::printf("%-4d %-26s %9.3f %12.0f %10.3f\n", run, what, o.wall, kLines / o.wall,
                  o.own_cpu);
    };
    print("producer | wc -l", plain);
    print("up | wc -l, storage off", off);
    print("up | wc -l, storage on", on);
    costs.push_back((on.wall - off.wall) / on.wall * 100);
    std::printf("%-4d storage costs %.1f %% of the throughput; every line stored\n", run,
                costs.back());
  }
  std::sort(costs.begin(), costs.end());
  std::printf("median cost of storage: %.1f %% of the throughput\n", costs[costs.size() / 2]);
  std::filesystem::remove_all(root);
  return 0;
}
