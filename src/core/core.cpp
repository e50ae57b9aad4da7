#include "core/core.hpp"

#include <chrono>
#include <cstdio>

#include "lib/log.hpp"

#include "core/terminal_command.hpp"
#include "db/database.hpp"
#include "db/log_writer.hpp"
#include "db/store_commands.hpp"
#include "git/git_commands.hpp"
#include "lib/task_pool.hpp"
#include "project_file/linked_files.hpp"
#include "pty/pty_commands.hpp"
#include "pty/pty_manager.hpp"
#include "runner/captured_run.hpp"
#include "runner/recovery.hpp"
#include "runner/service_cgroups.hpp"
#include "runner/service_commands.hpp"
#include "runner/service_runner.hpp"

namespace keldora {
namespace {

// How long the exit waits for a branch switch under way: the deadline of one of its git runs.
constexpr auto kFinishingWorkWait = std::chrono::minutes(2);

}  // namespace

// Declaration order is construction order; destruction runs the pool dry first (see ~Core).
struct Core::Parts {
  NullEventSink null_events;
  std::unique_ptr<TaskPool> pool;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<runner::ServiceRunner> runner;
  std::unique_ptr<pty::PtyManager> pty;
  std::unique_ptr<project_file::LinkedFiles> linked_files;
  bool runs_closed = false;  // this core has closed captured runs (main thread only)
};

Core::Core() : parts_(std::make_unique<Parts>()) {}

std::expected<std::unique_ptr<Core>, std::string> Core::open(const Options& options) {
  auto resolved = db::resolve_data_directory(options.data_dir);
  if (!resolved) {
    return std::unexpected("cannot find the per-user data directory: " +
                           resolved.error().display());
  }
  const std::filesystem::path data_dir = *resolved;
  auto database = db::Database::initialise(data_dir);
  if (!database) {
    return std::unexpected("cannot open the database " +
                           db::Database::file_path(data_dir).string() + ": " +
                           database.error().display());
  }

  std::unique_ptr<Core> core(new Core());
  Parts& p = *core->parts_;
  EventSink& events = options.events ? *options.events : p.null_events;
  p.pool = std::make_unique<TaskPool>();
  p.db = std::move(*database);
  runner::MarkerOwner owner = runner::new_marker_owner(data_dir);
  // Only the data directory's owner asks for a cgroup subtree and cleans up after a killed
  // instance; a lockless core (the command line reading the store) starts no service.
  runner::ServiceTracking tracking =
      options.stop_left_running
          ? runner::find_service_tracking()
          : runner::ServiceTracking{.subtree = std::nullopt,
                                    .own_scope = false,
                                    .why_not = "not the data directory's owner"};
  core->startup_report_.services = tracking.description();
  log::info("[Keldora][Runner] Services: {}", core->startup_report_.services);
  if (options.stop_left_running) {
    const runner::RecoveryReport recovered = runner::stop_left_running(*p.db, owner, tracking);
    core->startup_report_.stopped_processes = recovered.stopped_processes;
    if (recovered.stopped_processes > 0) {
      std::fprintf(stderr, "keldora: stopped %zu process%s left running by an earlier Keldora\n",
                   recovered.stopped_processes, recovered.stopped_processes == 1 ? "" : "es");
    }
  }
  p.runner = std::make_unique<runner::ServiceRunner>(*p.db, events, std::move(owner),
                                                     std::move(tracking), options.restart_timing);
  p.pty = std::make_unique<pty::PtyManager>(events);
  core->context_ =
      std::make_unique<AppContext>(AppContext{*p.db, *p.runner, *p.pty, events, *p.pool});
  core->dispatcher_ = std::make_unique<Dispatcher>(*p.pool);
  register_all_commands(*core->dispatcher_, *core->context_);
  // Only the owner watches linked files: a lockless core has nobody to tell about a change.
  p.linked_files = std::make_unique<project_file::LinkedFiles>(events, options.stop_left_running);
  project_file::register_project_file_commands(*core->dispatcher_, *p.db, *p.linked_files);
  if (options.stop_left_running) project_file::link_stored_projects(*p.db, *p.linked_files);
  return core;
}

Core::~Core() {
  shutdown();
  // A branch switch under way is left to finish (its checkout and stash pop), within about the
  // deadline of one git run: cut short, it would leave the user's work in the stash.
  if (!runner::wait_for_finishing_work(std::chrono::milliseconds(0))) {
    log::warn("[Keldora] waiting for a branch switch to finish");
    if (!runner::wait_for_finishing_work(kFinishingWorkWait)) {
      log::warn("[Keldora] a branch switch is still running; leaving it to git");
    }
  }
  // Let in-flight async commands finish while everything they touch still exists. Their other git
  // and one-off runs are ended by now, so this is short; a task stuck elsewhere past the grace
  // keeps the core alive, leaked on purpose, rather than touching freed memory as the process
  // exits.
  if (!parts_->pool->drain(std::chrono::seconds(3))) {
    log::warn("[Keldora] tasks still running at exit; leaving them to the end of the process");
    // The leaked core must not go on reporting: the front end destroys its sink (the pages, a
    // printing sink) right after us. The only threads that emit on their own are the services'
    // chains and readers and the terminals' readers, so those end here (a reader still held by a
    // pipe gives up) and are joined. What stays is the pool's stuck task: the service and
    // terminal commands return within about a second even at shutdown, so it is a git or one-off
    // run's blocking wait, which emits nothing and touches only what is leaked below.
    parts_->pty.reset();
    parts_->runner.reset();
    // The services' last lines are stored before the rest is left to the end of the process.
    parts_->db->log_writer().close();
    (void)parts_.release();
    (void)context_.release();
    (void)dispatcher_.release();
    return;
  }
  parts_->pool.reset();
  if (parts_->runs_closed) runner::reopen_captured_runs();
}

const std::filesystem::path& Core::database_path() const {
  return parts_->db->path();
}

void Core::shutdown() {
  // First, so that no git or one-off run waits on the stops below.
  if (!parts_->runs_closed) {
    runner::close_captured_runs();
    parts_->runs_closed = true;
  }
  parts_->runner->stop_all();
  parts_->pty->close_all();
  parts_->linked_files->stop();
}

void register_all_commands(Dispatcher& dispatcher, AppContext& context) {
  db::register_store_commands(dispatcher, context);
  runner::register_service_commands(dispatcher, context);
  pty::register_pty_commands(dispatcher, context);
  register_terminal_command(dispatcher, context);
  git::register_git_commands(dispatcher, context);
}

}  // namespace keldora
