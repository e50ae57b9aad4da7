#pragma once
// The core assembled: database, running-service registry, terminal sessions, the task pool and
// the command table, reporting through one EventSink. Front ends (window, web mode, command
// line, tests) build one Core and talk to it only through `dispatcher()`.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/event_sink.hpp"
#include "runner/restart_policy.hpp"

namespace keldora {

// What the core did at start-up that the user should hear about.
struct StartupReport {
  // Processes that an earlier Keldora on this data directory left running when it was killed,
  // stopped now (their services are stored as stopped).
  size_t stopped_processes = 0;
  // How services are tracked: "cgroup (PATH)" or "process marker (no delegated cgroup: WHY)".
  std::string services;
};

class Core {
 public:
  struct Options {
    std::filesystem::path data_dir;  // empty: the per-user data directory
    EventSink* events = nullptr;     // must outlive the Core; null drops events
    // Stop what an earlier, killed owner of the data directory left running. Only the process
    // that holds the directory's lock may (control::Owner): a lockless core (the command line
    // without an owner) cannot tell a killed owner from one that is still starting.
    bool stop_left_running = true;
    // How services with a restart policy are started again (the tests' is quicker).
    runner::RestartTiming restart_timing = {};
  };

  // Fails with a text naming the database file and the error; start-up treats that as fatal.
  // Once the database is open, with `stop_left_running` (the data directory's owner): decides
  // how services are tracked (runner/service_cgroups.hpp: a delegated cgroup subtree, asked for
  // once per process, or the service marker) and stops what an earlier, killed instance on the
  // same data directory left running (about 1.25 s when there is something, one scan of /proc
  // and of the instance cgroups when not). Without it, services are tracked by marker.
  [[nodiscard]] static std::expected<std::unique_ptr<Core>, std::string> open(
      const Options& options);

  // Shuts down, waits (up to 2 minutes) for a branch switch under way to finish, then up to 3 s
  // for the async commands in flight.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  [[nodiscard]] const Dispatcher& dispatcher() const { return *dispatcher_; }
  [[nodiscard]] AppContext& context() { return *context_; }
  [[nodiscard]] const std::filesystem::path& database_path() const;
  [[nodiscard]] const StartupReport& startup_report() const { return startup_report_; }

  // The shutdown rule: end every git look or fetch and one-off run in flight (and refuse new ones;
  // the steps of a branch switch under way are left to finish), stop every
  // running service (all at once, about 1.25 s at most), then end every terminal session. Blocks
  // the caller until done; safe to call more than once.
  void shutdown();

 private:
  Core();
  struct Parts;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<AppContext> context_;
  std::unique_ptr<Dispatcher> dispatcher_;
  StartupReport startup_report_;
};

// Registers the whole command table. Each module adds its own commands.
void register_all_commands(Dispatcher& dispatcher, AppContext& context);

}  // namespace keldora
