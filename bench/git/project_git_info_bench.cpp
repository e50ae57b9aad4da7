// One get_project_git_info on a project of four services in one repository (the size of the
// demonstration project), with a trivial shell configuration file: wall time and the number of
// git processes it starts. For comparison, the same four services inspected one by one with a
// full set of git runs each, the cost of a single git run, and of one right after the
// configuration file changed (the login environment is captured again first).
//
// Git processes are counted by a wrapper script that the configuration file puts first on PATH;
// it logs one line per run and execs the real git.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "git/git_commands.hpp"
#include "git/git_runner.hpp"
#include "git/inspection.hpp"
#include "git/shell_escape.hpp"
#include "lib/dispatcher.hpp"
#include "lib/task_pool.hpp"

namespace fs = std::filesystem;
using keldora::git::shell_escape;

namespace {

// Timed rounds per case; the warm-up round in measure() comes on top.
constexpr int kRounds = 20;
// Must match the directories that the setup script in main creates and commits.
const std::vector<std::string> kServiceDirs = {"api", "web", "worker", "docs"};

void run_or_exit(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "setup failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// The first executable git on this process's PATH. The wrapper execs this path, so it must never
// be the wrapper itself; that holds because main puts the wrapper's directory on PATH only through
// .bashrc, not in its own environment.
std::string real_git() {
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  size_t start = 0;
  // The last entry has no colon after it, so find gives npos and min turns that into the length.
  // With "/a:/b" the entries end at 2 and 5; start then becomes 6, past the size, and the loop
  // stops.
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "/usr/bin/git";
}

// One line is one git run, as the wrapper logs them. A file that cannot be opened counts as 0.
size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

struct Figures {
  double median_ms;
  double min_ms;
  double max_ms;
  size_t git_runs;  // per round
};

// Runs `round` once untimed and then kRounds times. The count relies on every git of the round
// going through the wrapper, which appends to `log`.
Figures measure(const fs::path& log, const std::function<void()>& round) {
  round();  // warm-up: page cache, git's own caches
  std::vector<double> times;
  // Empties the log after the warm-up, so only the timed rounds are counted. The temporary stream
  // closes at once, before the wrapper appends again.
  std::ofstream(log, std::ios::trunc);
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    round();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(times.begin(), times.end());
  // With 20 rounds the median is index 10, the upper of the two middle values. The git runs are
  // divided as whole numbers: 100 logged lines give 5 a round, and a remainder is dropped.
  return {times[times.size() / 2], times.front(), times.back(), line_count(log) / kRounds};
}

void print(const char* what, const Figures& f) {
  std::printf("%-58s median %7.1f ms  (min %6.1f, max %6.1f)  git processes %zu\n", what,
              f.median_ms, f.min_ms, f.max_ms, f.git_runs);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "keldora-git-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path home = root / "home";
  const fs::path bin = home / "bin";
  const fs::path log = root / "git-runs.log";
  fs::create_directories(bin);
  {
    // The inner block closes the script, so that it is completely written before anything runs it.
    std::ofstream wrapper(bin / "git");
    // exec replaces the shell with the real git, so arguments, output and exit status are git's
    // own and no extra process stays behind. The added shell start and log write are part of every
    // time measured.
    wrapper << "#!/bin/sh\necho run >> " << shell_escape(log.string()) << "\nexec "
            << shell_escape(real_git()) << " \"$@\"\n";
  }
  // Without the execute permission the PATH lookup would pass over the wrapper, and no run would
  // be counted.
  fs::permissions(bin / "git", fs::perms::owner_all);
  // "$PATH" is written literally and expanded when bash reads the file, so the wrapper's directory
  // comes before whatever was there.
  std::ofstream(home / ".bashrc") << "export PATH=" << shell_escape(bin.string()) << ":\"$PATH\"\n";
  ::setenv("SHELL", "/bin/bash", 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@keldora.invalid", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@keldora.invalid", 1);

  // One repository with an origin, a few branches, and a directory per service.
  const std::string repo = (root / "demo").string();
  // The origin is a bare repository next to the clone, so the push needs no network. It receives
  // main, develop, feature/login and release/1.0. The last echo leaves api/README modified, so
  // status has a change to report.
  run_or_exit(
      "cd " + shell_escape(root.string()) +
      " && git init -q --bare -b main origin.git && git init -q -b main demo && cd demo"
      " && mkdir api web worker docs && for d in api web worker docs; do echo $d > $d/README;"
      " done && git add . && git commit -q -m init && git remote add origin ../origin.git"
      " && git push -q origin main main:develop main:feature/login main:release/1.0"
      " && git remote set-head origin main && git branch local-work && echo edit >> api/README");

  auto database = keldora::db::Database::initialise(root / "data");
  if (!database) {
    std::fprintf(stderr, "database: %s\n", database.error().display().c_str());
    return 1;
  }
  auto project = (*database)->create_project({.name = "Bench", .description = std::nullopt});
  if (!project) return 1;
  const std::string project_id = project->project.id;
  for (const auto& dir : kServiceDirs) {
    // All four directories lie inside the same repository, which is what lets the command share
    // its inspection between services.
    auto service = (*database)->create_service({.project_id = project_id,
                                                .name = dir,
                                                .description = std::nullopt,
                                                .commands = {"npm run dev"},
                                                .directory = repo + "/" + dir,
                                                .port = std::nullopt,
                                                .readiness = std::nullopt,
                                                .restart = std::nullopt,
                                                .env = {},
                                                .env_file = std::nullopt,
                                                .depends_on = {}});
    if (!service) return 1;
  }

  keldora::TaskPool pool;
  keldora::Dispatcher dispatcher(pool);
  keldora::git::register_git_commands(dispatcher, **database);
  const keldora::Json args = {{"projectId", project_id}};
  // An untimed call to make sure the services are seen as one repository; otherwise the first case
  // would measure something other than its label says.
  const auto check = dispatcher.call_blocking("get_project_git_info", args);
  if (!check || !(*check)["isMonorepo"].get<bool>()) {
    std::fprintf(stderr, "unexpected result: %s\n",
                 check ? check->dump().c_str() : check.error().c_str());
    return 1;
  }

  std::printf("git_project_bench: %d rounds, 4 services in one repository, SHELL=/bin/bash\n",
              kRounds);
  print("get_project_git_info (command, roots inspected once)",
        measure(log, [&] { (void)dispatcher.call_blocking("get_project_git_info", args); }));
  // Each directory is inspected on its own, so whatever concerns the whole repository is worked
  // out four times. The gap to the case above is what sharing saves.
  print("four full per-service inspections (no sharing)", measure(log, [&] {
          for (const auto& dir : kServiceDirs) {
            (void)keldora::git::get_git_info_for_directory(repo + "/" + dir);
          }
        }));
  // The baseline for one git process, including the wrapper's own cost.
  print("one git run (status --porcelain)", measure(log, [&] {
          (void)keldora::git::run_git_command(repo, {"status", "--porcelain"});
        }));
  // Grows with each round, warm-up included, so the timestamp set is later than the previous one
  // even if the clock has barely moved. Only the time changes; the file's content stays the same.
  int touches = 0;
  print("one git run after the configuration file changed", measure(log, [&] {
          fs::last_write_time(home / ".bashrc",
                              fs::file_time_type::clock::now() + std::chrono::seconds(++touches));
          (void)keldora::git::run_git_command(repo, {"status", "--porcelain"});
        }));

  fs::remove_all(root);
  return 0;
}
