// Stored output: the log writer taking 1,000,000 lines of 80 bytes, searches over them through
// `query_logs` and through `keldora logs --grep` (a process of its own, opening the file), and
// what is on disk (segments and database) while 10,000,000 lines go through one service under the
// default retention.
//
// Usage: db_log_store_bench [LINES_FOR_THE_SIZE_RUN] (default 10000000).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/log_writer.hpp"
#include "db/store_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/task_pool.hpp"

// POSIX leaves this declaration to the program. run_logs_grep passes it to posix_spawn, so the
// child inherits what main has set with setenv, the raised retention included.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using keldora::Json;
using namespace keldora::db;

// Has to be a path, not a bare name: posix_spawn, unlike posix_spawnp, does not search PATH.
const std::string kKeldora = KELDORA_BINARY;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "0000042xxxx...": 79 bytes, as the runner benchmarks' producer prints them.
std::string producer_line(long i) {
  // The newline would be the 80th byte; it is not part of the text handed to the writer.
  std::string line(79, 'x');
  for (int d = 6; d >= 0; --d) {
    line[d] = static_cast<char>('0' + i % 10);
    i /= 10;
  }
  return line;
}

// The pool and the dispatcher serve only to create the project and the service, and are gone on
// return. Moving the unique_ptr out leaves the Database at the same address. Any failure ends the
// benchmark.
std::unique_ptr<Database> open_with_project(const std::filesystem::path& dir) {
  auto db = Database::initialise(dir);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().display().c_str());
    std::exit(1);
  }
  keldora::TaskPool pool;
  keldora::Dispatcher dispatcher(pool);
  register_store_commands(dispatcher, **db);
  // The order matters: the service names its project by the id "bench". Its command "run" is never
  // started here; record_lines plays the part of the running service.
  for (const auto& [name, args] :
       {std::pair<const char*, Json>{"create_project", {{"payload", {{"name", "bench"}}}}},
        std::pair<const char*, Json>{
            "create_service",
            {{"payload", {{"projectId", "bench"}, {"name", "chatty"}, {"commands", {"run"}}}}}}}) {
    if (auto result = dispatcher.call_blocking(name, args); !result) {
      std::fprintf(stderr, "%s: %s\n", name, result.error().c_str());
      std::exit(1);
    }
  }
  return std::move(*db);
}

// Records `count` lines in reads of 1,024, as a service's reader does; returns the ms spent in
// `record` (what a service's reader pays).
double record_lines(LogWriter& writer, long count, long first = 1) {
  // One source shared by every batch of the call, so all lines count as stdout of run 1 of the
  // same service, also across the calls of the size run.
  auto source = std::make_shared<const LogSource>(
      LogSource{.project_id = "bench", .service_id = "chatty", .run = 1, .stream = "stdout"});
  std::vector<std::string> lines;
  std::vector<std::string_view> views;
  double in_record = 0;
  // Only the inner loop advances i. A million lines make 976 full batches and a last one of 576.
  for (long i = first; i < first + count;) {
    lines.clear();
    views.clear();
    for (int j = 0; j < 1024 && i < first + count; ++j, ++i) lines.push_back(producer_line(i));
    // Views are taken only once the batch is complete, because a growing vector moves its strings.
    // They hold until the next lines.clear().
    for (const auto& l : lines) views.push_back(l);
    // Started after the lines are built, so making them is not charged to record().
    const auto start = Clock::now();
    writer.record(source, views);
    in_record += ms_since(start);
  }
  return in_record;
}

// Size of the database file and its write-ahead log together, or of the one called `name`. A file
// that does not exist adds nothing, which is normal for the log once SQLite has closed the
// database.
uint64_t file_bytes(const std::filesystem::path& dir, const char* name = nullptr) {
  uint64_t total = 0;
  for (const char* file : {"keldora.db", "keldora.db-wal"}) {
    if (name != nullptr && std::string_view(name) != file) continue;
    std::error_code error;
    const auto size = std::filesystem::file_size(dir / "sqlite" / file, error);
    if (!error) total += size;
  }
  return total;
}

// The segment files that hold the lines' text.
uint64_t segment_bytes(const std::filesystem::path& dir) {
  // A directory that cannot be opened gives an end iterator and so a total of 0.
  uint64_t total = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(dir / "sqlite" / "logs", error), end;
       !error && it != end; it.increment(error)) {
    // Kept apart from the loop's own error, so a segment deleted between listing and sizing is
    // skipped without ending the count.
    std::error_code size_error;
    const auto size = it->file_size(size_error);
    if (!size_error) total += size;
  }
  return total;
}

// Every figure is read from the file system anew, so the total can differ slightly from the sum of
// its parts while files are changing.
std::string sizes(const std::filesystem::path& dir) {
  const auto mib = [](uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
  char text[128];
  std::snprintf(text, sizeof text,
                "on disk %.1f MiB (segments %.1f, database %.1f, write-ahead log %.1f)",
                mib(file_bytes(dir) + segment_bytes(dir)), mib(segment_bytes(dir)),
                mib(file_bytes(dir, "keldora.db")), mib(file_bytes(dir, "keldora.db-wal")));
  return text;
}

double run_logs_grep(const std::filesystem::path& dir, const std::string& pattern) {
  std::vector<std::string> argv = {kKeldora, "--data-dir", dir.string(), "logs",
                                   "bench",  "--grep",     pattern};
  // These pointers lead into argv's strings, so argv must stay unchanged until the spawn. The null
  // ends the list, as exec requires.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is dropped; the child's error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::exit(1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  // A failed command may end early and look fast, so its time is never reported.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "keldora logs --grep %s ended with %d\n", pattern.c_str(), status);
    std::exit(1);
  }
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number gives 0, and part 4 then records nothing.
  const long size_run_lines = argc > 1 ? std::atol(argv[1]) : 10'000'000;
  char root_template[] = "/tmp/keldora-log-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(root_template);
  constexpr long kLines = 1'000'000;

  // 1. The writer taking a million lines, every one kept (a retention above them).
  ::setenv("KELDORA_TEST_HOOKS", "1", 1);
  ::setenv("KELDORA_TEST_LOG_RETENTION", "2000000:1000000000", 1);
  const auto search_dir = root / "search";
  {
    // The database lives only inside this block. It must be closed before part 3, where a separate
    // process opens the same directory by itself.
    auto db = open_with_project(search_dir);
    const auto start = Clock::now();
    // in_record is a part of total: total also holds the making of the lines and the flush that
    // follows.
    const double in_record = record_lines(db->log_writer(), kLines);
    db->log_writer().flush();
    const double total = ms_since(start);
    // Milliseconds become lines per second by the factor 1000 and nanoseconds by 1e6: a total of
    // 500 ms is 2,000,000 lines/s, and 50 ms in record() is 50 ns a line.
    std::printf(
        "log writer: %ld lines of 80 bytes stored in %.0f ms (%.0f lines/s); %.0f ms in "
        "record() (%.0f ns a line, what a reader pays)\n",
        kLines, total, kLines / total * 1000, in_record, in_record * 1e6 / kLines);
    const auto tally = db->log_tally("bench", "chatty").value();
    std::printf("  stored %lu lines, %lu bytes of text, %s\n", tally.lines, tally.bytes,
                sizes(search_dir).c_str());

    // 2. Searches over them.
    keldora::TaskPool pool;
    // Declared after db, so the dispatcher and the pool are destroyed before the database they
    // work on.
    keldora::Dispatcher dispatcher(pool);
    register_store_commands(dispatcher, *db);
    struct Search {
      const char* what;
      Json args;
    };
    const std::vector<Search> searches = {
        {"newest 1000, no filter", {{"projectId", "bench"}}},
        {"plain text, one hit", {{"projectId", "bench"}, {"grep", "0999999X"}}},
        {"plain text, no hit", {{"projectId", "bench"}, {"grep", "nowhere"}}},
        {"regex, 100 hits", {{"projectId", "bench"}, {"grep", "^09999[0-9]{2}x"}, {"regex", true}}},
        {"regex, every line", {{"projectId", "bench"}, {"grep", "x{72}$"}, {"regex", true}}},
        {"stderr only (none)", {{"projectId", "bench"}, {"stderrOnly", true}}},
    };
    std::printf("query_logs over %ld stored lines (ms: best and median of 5):\n", kLines);
    for (const auto& s : searches) {
      std::vector<double> times;
      uint64_t total = 0;
      for (int i = 0; i < 5; ++i) {
        const auto t = Clock::now();
        auto reply = dispatcher.call_blocking("query_logs", s.args);
        times.push_back(ms_since(t));
        if (!reply) {
          std::fprintf(stderr, "%s: %s\n", s.what, reply.error().c_str());
          return 1;
        }
        total = (*reply)["total"].get<uint64_t>();
      }
      // Sorted, the first of the five is the best and index 2 the median.
      std::sort(times.begin(), times.end());
      std::printf("  %-26s %8.1f %8.1f   (total %lu)\n", s.what, times[0], times[2], total);
    }
  }
  // 3. The command line: a process of its own, no owner, opening the file.
  {
    // The same pattern as the "plain text, one hit" search above, so the two figures can be set
    // side by side; the difference includes starting the process and opening the database.
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) times.push_back(run_logs_grep(search_dir, "0999999X"));
    std::sort(times.begin(), times.end());
    std::printf(
        "keldora logs bench --grep 0999999X (whole process): best %.0f ms, median %.0f ms\n",
        times[0], times[2]);
  }
  std::filesystem::remove_all(search_dir);

  // 4. The file's size under the default retention while many lines go through one service.
  ::unsetenv("KELDORA_TEST_LOG_RETENTION");
  ::unsetenv("KELDORA_TEST_HOOKS");
  // A new directory, so the sizes below contain nothing of the first million lines.
  const auto size_dir = root / "size";
  {
    auto db = open_with_project(size_dir);
    // Read back from the writer, so the printed limits are the ones in force and not a copy of
    // them.
    const LogRetention bound = db->log_writer().options().retention;
    std::printf("%ld lines through one service, retention %lu lines / %lu bytes:\n", size_run_lines,
                bound.max_lines, bound.max_bytes);
    const auto start = Clock::now();
    // A fifth of the lines at a time: 10,000,000 go in steps of 2,000,000. A count that does not
    // divide evenly takes more steps (12 lines: six steps of 2). The minimum of 1 keeps the loop
    // advancing when fewer than five lines are asked for.
    const long step = std::max(size_run_lines / 5, 1L);
    for (long done = 0; done < size_run_lines; done += step) {
      record_lines(db->log_writer(), std::min(step, size_run_lines - done), done + 1);
      db->log_writer().flush();
      const auto tally = db->log_tally("bench", "chatty").value();
      std::printf("  after %9ld: %7lu lines stored, %s\n", done + step, tally.lines,
                  sizes(size_dir).c_str());
    }
    // Nothing may be recorded after this; the last tally and sizes show what remains once the
    // writer is closed. The time printed with them also covers making the lines and taking the
    // tallies, so it is no measure of the writer alone.
    db->log_writer().close();
    const auto tally = db->log_tally("bench", "chatty").value();
    std::printf("  closed: %lu lines stored (%lu bytes of text), %s; %.1f s in all\n", tally.lines,
                tally.bytes, sizes(size_dir).c_str(), ms_since(start) / 1000);
  }
  std::filesystem::remove_all(root);
  return 0;
}
