// `keldora up` on a service that prints 1,000,000 lines of 80 bytes, its output into a file and
// into `wc -l`, next to the producer alone into the same two consumers, in the same run.
//
// Printed per case: wall seconds of the whole command, lines per second over that, lines per
// second net of the fixed costs (opening the core, the login shell, the stop: the same command on
// a service that prints one line, the least of three tries in the same run), and the CPU seconds of
// the Keldora process itself (its own threads, not its children: read from /proc while it is a
// zombie). Every line of the file is checked to be there once, in order; `wc -l` must count them
// all.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

using keldora::bench::Clock;
using keldora::bench::finish;
using keldora::bench::into_file;
using keldora::bench::into_wc;
using keldora::bench::Outcome;
using keldora::bench::read_count;
using keldora::bench::spawn;
constexpr long kLines = 1'000'000;
const std::string kProducer = KELDORA_LOG_PRODUCER;
const std::string kKeldora = KELDORA_BINARY;

// Every producer line, once and in order, as the service's lines of `keldora up` ("chatty | "
// then the line) or bare. Returns the number of lines of the file.
long check_file(const std::filesystem::path& file, const std::string& lead) {
  std::ifstream in(file);
  std::string line;
  long next = 1, total = 0;
  while (std::getline(in, line)) {
    ++total;
    if (line.size() != lead.size() + 79 || line.compare(0, lead.size(), lead) != 0) continue;
    long number = 0;
    for (size_t i = lead.size(); i < lead.size() + 7; ++i) number = number * 10 + (line[i] - '0');
    if (number != next) {
      std::fprintf(stderr, "%s: line %ld where %ld was due\n", file.c_str(), number, next);
      std::exit(1);
    }
    ++next;
  }
  if (next != kLines + 1) {
    std::fprintf(stderr, "%s: %ld of %ld lines\n", file.c_str(), next - 1, kLines);
    std::exit(1);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  char home_template[] = "/tmp/keldora-up-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(home_template);
  // An empty home: the user's shell configuration is not what is measured.
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("SHELL", "/bin/bash", 1);
  const std::filesystem::path data = root / "data";
  {
    auto opened = keldora::Core::open({.data_dir = data, .events = nullptr});
    if (!opened) {
      std::fprintf(stderr, "core: %s\n", opened.error().c_str());
      return 1;
    }
    const auto& dispatcher = (*opened)->dispatcher();
    auto must = [&](std::string_view name, keldora::Json args) {
      auto result = dispatcher.call_blocking(name, std::move(args));
      if (!result) {
        std::fprintf(stderr, "%s: %s\n", std::string(name).c_str(), result.error().c_str());
        std::exit(1);
      }
      return *result;
    };
    must("create_project", {{"payload", {{"name", "bench"}}}});
    for (const auto& [name, count] : {std::pair{"chatty", kLines}, std::pair{"quiet", 1L}}) {
      must("create_service", {{"payload",
                               {{"projectId", "bench"},
                                {"name", name},
                                {"commands", {kProducer + " " + std::to_string(count)}}}}});
    }
    // The same output once a gate file appears, so that followers can attach first.
    must("create_service",
         {{"payload",
           {{"projectId", "bench"},
            {"name", "gated"},
            {"commands",
             {"while [ ! -e " + (root / "gate").string() + " ]; do sleep 0.01; done; exec " +
              kProducer + " " + std::to_string(kLines)}}}}});
  }
  const auto up = [&](const char* service) {
    return std::vector<std::string>{kKeldora, "--data-dir", data.string(), "up", "bench", service};
  };
  const auto file = root / "out.txt";
  const auto count = root / "count.txt";

  std::printf(
      "keldora up: %ld lines of 80 bytes, %d runs (net: minus the same command on a "
      "one-line service)\n",
      kLines, runs);
  std::printf("%-4s %-22s %9s %12s %12s %10s %10s\n", "run", "case", "wall s", "lines/s",
              "net lines/s", "cpu s", "net cpu s");
  std::vector<double> net_rates;
  for (int run = 1; run <= runs; ++run) {
    const auto print = [&](const char* what, const Outcome& o, const Outcome* fixed) {
      const double net_wall = fixed ? o.wall - fixed->wall : o.wall;
      const double net_cpu = fixed ? o.own_cpu - fixed->own_cpu : o.own_cpu;
      std::printf("%-4d %-22s %9.3f %12.0f %12.0f %10.3f %10.3f\n", run, what, o.wall,
                  kLines / o.wall, kLines / net_wall, o.own_cpu, net_cpu);
      return kLines / net_wall;
    };
    const auto producer = std::vector<std::string>{kProducer, std::to_string(kLines)};
    const Outcome plain_file = into_file(producer, file);
    check_file(file, "");
    const Outcome plain_wc = into_wc(producer, count);
    if (read_count(count) != kLines) return 1;

    // The fixed cost is small and easily disturbed on a busy machine: the least of three.
    const auto least = [](auto measure) {
      Outcome best = measure();
      for (int i = 0; i < 2; ++i) {
        const Outcome o = measure();
        if (o.wall < best.wall) best = o;
      }
      return best;
    };
    const Outcome fixed_file = least([&] { return into_file(up("quiet"), file); });
    const Outcome up_file = into_file(up("chatty"), file);
    const long printed = check_file(file, "chatty | ");
    const Outcome fixed_wc = least([&] { return into_wc(up("quiet"), count); });
    const Outcome up_wc = into_wc(up("chatty"), count);
    if (read_count(count) != printed) {
      std::system(("grep -v '^chatty | [0-9]' " + file.string() + " >&2").c_str());
      std::fprintf(stderr, "wc -l counted %ld lines, the file has %ld\n", read_count(count),
                   printed);
      return 1;
    }
    std::printf("%-4d %-22s %9.3f %12.0f %12s %10s %10s\n", run, "producer > file", plain_file.wall,
                kLines / plain_file.wall, "", "", "");
    std::printf("%-4d %-22s %9.3f %12.0f %12s %10s %10s\n", run, "producer | wc -l", plain_wc.wall,
                kLines / plain_wc.wall, "", "", "");
    net_rates.push_back(print("keldora up > file", up_file, &fixed_file));
    net_rates.push_back(print("keldora up | wc -l", up_wc, &fixed_wc));
    std::printf("%-4d %-22s %9.3f %12s %12s %10.3f %10s\n", run, "(one-line service)",
                fixed_file.wall, "", "", fixed_file.own_cpu, "");

    // With a `keldora logs -f` of the service and a follower of the whole project (as a page
    // is) attached: wall from the gate's opening to up's end, CPU net of the one-line service.
    std::filesystem::remove(root / "gate");
    const int up_out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t owner = spawn(up("gated"), -1, up_out);
    ::close(up_out);
    const auto socket = data / "keldora.sock";
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) ::usleep(10'000);
    const auto followed = root / "followed.txt";
    const int follow_out = ::open(followed.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto logs = [&](std::vector<std::string> names, int out) {
      std::vector<std::string> argv = {kKeldora, "--data-dir", data.string(), "logs", "bench"};
      argv.insert(argv.end(), names.begin(), names.end());
      // Live lines only: the stored history of earlier runs is not what this measures.
      argv.insert(argv.end(), {"-f", "-n", "0"});
      return spawn(argv, -1, out);
    };
    const pid_t follower = logs({"gated"}, follow_out);
    ::close(follow_out);
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t page = logs({}, null_out);
    ::close(null_out);
    ::usleep(500'000);  // both subscribed
    const auto gate_opened = Clock::now();
    std::ofstream(root / "gate").put('\n');
    Outcome followed_up = finish(owner, -1, gate_opened);
    followed_up.wall = std::chrono::duration<double>(Clock::now() - gate_opened).count();
    ::usleep(300'000);
    for (const pid_t p : {follower, page}) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    check_file(file, "gated | ");
    long seen = 0;
    {
      std::ifstream in(followed);
      std::string line;
      while (std::getline(in, line)) seen += line.find("xxxxxxxxxx") != std::string::npos;
    }
    std::printf("%-4d %-22s %9.3f %12.0f %12s %10.3f %10.3f  (logs -f saw %ld lines)\n", run,
                "up + 2 followers", followed_up.wall, kLines / followed_up.wall, "",
                followed_up.own_cpu, followed_up.own_cpu - fixed_file.own_cpu, seen);
  }
  std::sort(net_rates.begin(), net_rates.end());
  std::printf("median net %.0f lines/s; every line present, in order\n",
              net_rates[net_rates.size() / 2]);
  std::filesystem::remove_all(root);
  return 0;
}
