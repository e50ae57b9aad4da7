// get_project_options as the page calls it at start-up and after every project change: through
// the dispatcher, on a database of 50 projects with 20 services each. Prints the median latency
// of the call alone and of the call plus the JSON text that goes to the page.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "db/database.hpp"
#include "db/store_commands.hpp"
#include "lib/dispatcher.hpp"
#include "lib/task_pool.hpp"

namespace {

using keldora::Json;

// Also the number of entries BM_GetProjectOptions expects in the reply, so fill() must leave
// exactly this many projects.
constexpr int kProjects = 50;
constexpr int kServicesPerProject = 20;

// Owns the temporary directory, the database in it and the dispatcher on top. Any failure while
// setting up aborts, since figures from a partly filled database would mean nothing.
class Fixture {
 public:
  Fixture() {
    // mkdtemp writes the final name over the X's, so it needs a string it can modify.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "keldora-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto db = keldora::db::Database::initialise(dir_);
    if (!db) {
      fmt::print(stderr, "cannot open the database: {}\n", db.error().display());
      std::abort();
    }
    db_ = std::move(*db);
    dispatcher_ = std::make_unique<keldora::Dispatcher>(pool_);
    keldora::db::register_store_commands(*dispatcher_, *db_);
    fill();
  }
  ~Fixture() {
    // The reverse of construction: first the dispatcher, whose commands were registered on the
    // database, then the database, and only then its files. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    dispatcher_.reset();
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const keldora::Dispatcher& dispatcher() const { return *dispatcher_; }

 private:
  void fill() {
    // Exactly the benchmark's projects: the demonstration project goes.
    if (!db_->delete_project("tindrake")) std::abort();
    for (int p = 0; p < kProjects; ++p) {
      // The doubled braces are fmt's escape for single ones; only the {} in the name is replaced.
      const auto project = dispatcher_->call_blocking(
          "create_project",
          Json::parse(fmt::format(
              R"({{"payload":{{"name":"Project {}","description":"Bench project"}}}})", p)));
      if (!project) std::abort();
      // The services need the id the store gave the project, so it is read from the reply.
      const std::string id = (*project)["project"]["id"];
      for (int s = 0; s < kServicesPerProject; ++s) {
        // Names and ports (3000 to 3019) repeat in every project; only projectId differs.
        Json payload = {
            {"projectId", id},
            {"name", fmt::format("Service {}", s)},
            {"description", "A service of the benchmark database"},
            {"commands",
             Json::array({"npm install", fmt::format("npm run dev -- --port {}", 3000 + s)})},
            {"directory", fmt::format("services/service-{}", s)},
            {"port", std::to_string(3000 + s)}};
        if (!dispatcher_->call_blocking("create_service", Json{{"payload", payload}})) std::abort();
      }
    }
  }

  std::filesystem::path dir_;
  // Declared before dispatcher_, so it outlives the dispatcher that holds it.
  keldora::TaskPool pool_{2};
  std::unique_ptr<keldora::db::Database> db_;
  std::unique_ptr<keldora::Dispatcher> dispatcher_;
};

// Built on the first call and shared by both benchmarks. They call it before their timed loop, so
// filling the database is not measured.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void BM_GetProjectOptions(benchmark::State& state) {
  const auto& dispatcher = fixture().dispatcher();
  for (auto _ : state) {
    auto result = dispatcher.call_blocking("get_project_options", Json::object());
    if (!result || result->size() != kProjects) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(result);
  }
}

void BM_GetProjectOptionsToText(benchmark::State& state) {
  const auto& dispatcher = fixture().dispatcher();
  size_t bytes = 0;
  for (auto _ : state) {
    auto result = dispatcher.call_blocking("get_project_options", Json::object());
    // Inside the loop on purpose: this benchmark's time is the call plus the conversion.
    std::string text = keldora::to_json_text(*result);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// The median is taken over these 15 repetitions; the single runs are not printed.
BENCHMARK(BM_GetProjectOptions)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_GetProjectOptionsToText)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
