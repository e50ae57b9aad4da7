#include "runner/service_runner.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "lib/log.hpp"
#include "runner/chain.hpp"
#include "runner/kill.hpp"
#include "runner/progress_board.hpp"
#include "runner/stop_flag.hpp"
#include "runner/text.hpp"

namespace keldora::runner {
namespace {

// How long the destructor lets stopped chains forward their last output before their readers
// are told to give up.
constexpr auto kShutdownGrace = std::chrono::seconds(3);

struct ManagedService {
  std::shared_ptr<StopSender> stop_signal;
  std::shared_ptr<ProcessSlot> process_slot;
  ServiceRun run;
  uint64_t run_number = 0;
  std::chrono::system_clock::time_point started;
  std::chrono::steady_clock::time_point started_steady;
};

// The stop of one entry: the flag first (the chain starts nothing new), then the processes,
// with whatever the service's earlier runs left in their cgroups.
void stop_entry(const ServiceKey& key, const ManagedService& entry, RunCgroups& cgroups,
                ProgressBoard& board) {
  entry.stop_signal->send(true);
  board.wake_all();  // a chain waiting for its dependencies sees the stop
  const auto command = entry.process_slot->begin_stop();
  stop_service_processes(command, entry.run, cgroups.left_over(key));
  if (command) entry.process_slot->end_stop();
}

}  // namespace

std::string_view display(RunnerError error) {
  switch (error) {
    case RunnerError::kAlreadyRunning:
      return "service is already running";
    case RunnerError::kNotRunning:
      return "service is not running";
    case RunnerError::kNoCommands:
      return "service has no commands to execute";
  }
  return "service error";
}

struct ServiceRunner::Registry {
  Registry(ServiceTracking tracking, MarkerOwner owner, RestartTiming timing)
      : cgroups(std::move(tracking), std::move(owner)), restart_timing(timing) {}

  RunCgroups cgroups;   // thread-safe on its own
  ProgressBoard board;  // likewise
  RestartTiming restart_timing;
  std::mutex mutex;              // guards services, chains, finished and runs
  std::condition_variable idle;  // notified whenever an entry is removed
  std::unordered_map<ServiceKey, ManagedService, ServiceKeyHash> services;
  // Chain threads, joined once they have said they are done (at the next start, or at the end).
  std::unordered_map<std::thread::id, std::thread> chains;
  std::vector<std::thread::id> finished;
  std::stop_source readers_give_up;
  uint64_t runs = 0;

  void complete(const ServiceKey& key) {
    std::unordered_map<ServiceKey, ManagedService, ServiceKeyHash>::node_type removed;
    {
      std::lock_guard lock(mutex);
      removed = services.extract(key);
    }
    // Every command of the run has been reaped: its cgroup goes, unless something it started
    // still lives there.
    if (removed) cgroups.ended(key, removed.mapped().run);
    idle.notify_all();
    // `removed` drops here, outside the lock: the stop flag's sender goes with it.
  }

  void chain_finished(std::thread::id id) {
    std::lock_guard lock(mutex);
    finished.push_back(id);
  }

  std::vector<std::thread> take_finished_chains() {
    std::vector<std::thread> done;
    std::lock_guard lock(mutex);
    for (const auto id : finished) {
      if (auto node = chains.extract(id)) done.push_back(std::move(node.mapped()));
    }
    finished.clear();
    return done;
  }
};

ServiceRunner::ServiceRunner(db::Database& db, EventSink& events, MarkerOwner owner,
                             ServiceTracking tracking, RestartTiming restart_timing)
    : db_(db),
      events_(events),
      data_dir_tag_(owner.data_dir_tag),
      registry_(std::make_shared<Registry>(std::move(tracking), std::move(owner), restart_timing)) {
}

ServiceRunner::~ServiceRunner() {
  // The task pool may already be gone, so anything still running is terminated right here.
  std::vector<std::pair<ServiceKey, ManagedService>> running;
  {
    std::lock_guard lock(registry_->mutex);
    running.assign(registry_->services.begin(), registry_->services.end());
  }
  for (const auto& [key, entry] : running) {
    stop_entry(key, entry, registry_->cgroups, registry_->board);
  }
  running.clear();
  if (!wait_until_idle(kShutdownGrace)) registry_->readers_give_up.request_stop();
  std::unordered_map<std::thread::id, std::thread> chains;
  {
    std::lock_guard lock(registry_->mutex);
    chains.swap(registry_->chains);
  }
  for (auto& [id, thread] : chains) thread.join();
}

std::expected<void, RunnerError> ServiceRunner::start(std::string_view project_id,
                                                      const db::Service& service) {
  if (service.commands.empty()) return std::unexpected(RunnerError::kNoCommands);
  ServiceKey key(project_id, service.id);
  for (auto& done : registry_->take_finished_chains()) done.join();
  {
    std::lock_guard lock(registry_->mutex);
    if (registry_->services.contains(key)) return std::unexpected(RunnerError::kAlreadyRunning);
  }
  // Made outside the lock (it writes to the cgroup file system); a start that loses the race
  // below removes it again.
  ServiceRun run = registry_->cgroups.place(key.project_id, key.service_id);

  std::unique_lock lock(registry_->mutex);
  if (registry_->services.contains(key)) {
    lock.unlock();
    registry_->cgroups.ended(key, run);
    return std::unexpected(RunnerError::kAlreadyRunning);
  }
  log::info("[Keldora][Runner] Starting service {}::{}", key.project_id, key.service_id);

  auto sender = std::make_shared<StopSender>();
  auto slot = std::make_shared<ProcessSlot>();
  ChainInputs inputs{
      .complete = [registry = registry_](const ServiceKey& k) { registry->complete(k); },
      .app = AppHandle{db_, events_},
      .project_id = std::string(trim_whitespace(project_id)),
      .service = service,
      .key = key,
      .process_slot = slot,
      .stop = sender->receiver(),
      .run = run,
      .readers_give_up = registry_->readers_give_up.get_token(),
      .board = std::shared_ptr<ProgressBoard>(registry_, &registry_->board),
      .restart_timing = registry_->restart_timing,
  };
  registry_->board.begin(key);
  // The registry lock is held until the entry exists, so a chain that ends at once cannot
  // reach `complete` (or report itself finished) first.
  std::thread chain([registry = registry_, inputs = std::move(inputs)]() mutable {
    run_service_chain(std::move(inputs));  // catches everything itself
    registry->chain_finished(std::this_thread::get_id());
  });
  const auto id = chain.get_id();
  registry_->chains.emplace(id, std::move(chain));
  registry_->services.emplace(std::move(key),
                              ManagedService{.stop_signal = std::move(sender),
                                             .process_slot = std::move(slot),
                                             .run = std::move(run),
                                             .run_number = ++registry_->runs,
                                             .started = std::chrono::system_clock::now(),
                                             .started_steady = std::chrono::steady_clock::now()});
  return {};
}

std::expected<void, RunnerError> ServiceRunner::stop(std::string_view project_id,
                                                     std::string_view service_id) {
  const ServiceKey key(project_id, service_id);
  ManagedService entry;
  {
    std::lock_guard lock(registry_->mutex);
    const auto it = registry_->services.find(key);
    if (it == registry_->services.end()) return std::unexpected(RunnerError::kNotRunning);
    entry = it->second;
  }
  stop_entry(key, entry, registry_->cgroups, registry_->board);
  log::info("[Keldora][Runner] Stop signal sent to {}::{}", key.project_id, key.service_id);
  return {};
}

void ServiceRunner::complete(const ServiceKey& key) {
  registry_->complete(key);
}

std::vector<std::string> ServiceRunner::running_for_project(std::string_view project_id) const {
  const std::string_view wanted = trim_whitespace(project_id);
  std::vector<std::string> ids;
  std::lock_guard lock(registry_->mutex);
  for (const auto& [key, entry] : registry_->services) {
    if (key.project_id == wanted) ids.push_back(key.service_id);
  }
  return ids;
}

std::vector<RunningService> ServiceRunner::running() const {
  std::vector<std::pair<ServiceKey, ManagedService>> entries;
  {
    std::lock_guard lock(registry_->mutex);
    entries.assign(registry_->services.begin(), registry_->services.end());
  }
  // The slots are read after the registry lock is released, as everywhere else.
  std::vector<RunningService> out;
  out.reserve(entries.size());
  for (const auto& [key, entry] : entries) {
    const auto command = entry.process_slot->current();
    const auto progress = registry_->board.progress(key).value_or(ServiceProgress{});
    out.push_back({.project_id = key.project_id,
                   .service_id = key.service_id,
                   .pid = command ? std::optional<uint32_t>(command->pid) : std::nullopt,
                   .started = entry.started,
                   .phase = progress.phase,
                   .restarts = progress.restarts});
  }
  return out;
}

std::vector<ServiceUsage> ServiceRunner::usage(std::optional<std::string_view> project_id) {
  const std::optional<std::string_view> wanted =
      project_id ? std::optional(trim_whitespace(*project_id)) : std::nullopt;
  std::vector<std::pair<ServiceKey, ManagedService>> entries;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& entry : registry_->services) {
      if (!wanted || entry.first.project_id == *wanted) entries.push_back(entry);
    }
  }
  std::vector<UsageSource> sources;
  sources.reserve(entries.size());
  for (const auto& [key, entry] : entries) {
    sources.push_back(
        {.project_id = key.project_id,
         .service_id = key.service_id,
         .run = entry.run_number,
         .cgroup = entry.run.cgroup,
         .command = entry.run.cgroup ? std::optional<ProcessInfo>() : entry.process_slot->current(),
         .home_cgroup = entry.run.home_cgroup,
         .started = entry.started_steady});
  }
  return meter_.read(sources);
}

const ServiceTracking& ServiceRunner::tracking() const {
  return registry_->cgroups.tracking();
}

void ServiceRunner::stop_all() {
  std::vector<ServiceKey> keys;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& [key, entry] : registry_->services) keys.push_back(key);
  }
  // Each stop waits up to about 1.25 s for its processes; together they take as long as one.
  const auto stop_one = [this](const ServiceKey& key) {
    try {
      if (auto stopped = stop(key.project_id, key.service_id); !stopped) {
        log::warn("[Keldora][Runner] Failed to stop {}::{} during shutdown: {}", key.project_id,
                  key.service_id, display(stopped.error()));
      }
    } catch (...) {
      // Out of memory while stopping: the destructor's stop is still to come.
    }
  };
  std::vector<std::thread> stoppers;
  for (const auto& key : keys) {
    try {
      stoppers.emplace_back(stop_one, key);
    } catch (const std::system_error&) {
      stop_one(key);
    }
  }
  for (auto& thread : stoppers) thread.join();
}

bool ServiceRunner::wait_until_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(registry_->mutex);
  return registry_->idle.wait_for(lock, timeout, [&] { return registry_->services.empty(); });
}

}  // namespace keldora::runner
