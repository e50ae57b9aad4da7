#include "runner/chain.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

#include "db/database.hpp"
#include "db/log_writer.hpp"
#include "lib/deadline.hpp"
#include "lib/errno_text.hpp"
#include "lib/log.hpp"
#include "lib/unique_fd.hpp"
#include "runner/kill.hpp"
#include "runner/process.hpp"
#include "runner/stream_reader.hpp"
#include "runner/text.hpp"

namespace keldora::runner {
namespace {

constexpr std::string_view kStartingService = "Starting service...";
constexpr std::string_view kStartCancelled = "Start cancelled";
constexpr std::string_view kExitedSuccessfully = "Process exited successfully";
constexpr std::string_view kProcessStopped = "Process stopped";
constexpr std::string_view kStopRequested = "Stop requested\u2026 terminating process";

LogEmitter system_lines(const CommandContext& c) {
  return LogEmitter(c.app, c.project_id, c.service_id, c.command, c.index, c.total, kStreamSystem,
                    c.log_run);
}

// How long readers may go on after their command has exited: a descendant that left the group
// (or belongs to another user) can hold the pipes open for good.
constexpr auto kReaderGrace = std::chrono::seconds(3);
// Lines of one read sent on together, at most: a read of 64 KiB of empty lines is not one event
// batch of 65,536.
constexpr size_t kBatchLines = 1024;

// Both output streams of one command, each forwarded by its own thread.
class CommandReaders {
 public:
  CommandReaders(const CommandContext& c, Child& child)
      : on_shutdown_(c.readers_give_up, [this] { give_up(); }) {
    stdout_ = start(child.take_stdout(), kStreamStdout, c);
    stderr_ = start(child.take_stderr(), kStreamStderr, c);
  }
  ~CommandReaders() {
    give_up();
    join();
  }
  CommandReaders(const CommandReaders&) = delete;
  CommandReaders& operator=(const CommandReaders&) = delete;

  // Waits for both streams' end of file, for at most `grace`; then the readers give up and are
  // joined.
  void join_within(std::chrono::milliseconds grace) {
    bool ended;
    {
      std::unique_lock lock(mutex_);
      ended = done_.wait_for(lock, grace, [this] { return running_ == 0; });
    }
    if (!ended) give_up();
    join();
  }

 private:
  void join() {
    if (stdout_.joinable()) stdout_.join();
    if (stderr_.joinable()) stderr_.join();
  }

  void give_up() {
    stop_.request_stop();
    if (cancel_) {
      const uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(cancel_.get(), &one, sizeof one);
    }
  }

  void finished() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    done_.notify_all();
  }

  std::thread start(UniqueFd pipe, std::string_view stream, const CommandContext& c) {
    LogEmitter emitter(c.app, c.project_id, c.service_id, c.command, c.index, c.total, stream,
                       c.log_run);
    LogReadiness* const readiness = c.log_readiness;
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      return std::thread([this, pipe = std::move(pipe), emitter = std::move(emitter), stream,
                          readiness]() mutable {
        try {
          const std::stop_token stop = stop_.get_token();
          // The lines of one read go on together; a read of very short lines in parts.
          LineBatch batch;
          batch.spans.reserve(kBatchLines);
          // A matching line makes the service ready only once it is on its way: its status
          // must not overtake it.
          bool match_pending = false;
          const auto hand_on = [&] {
            const bool go_on = emitter.paced_batch(batch, stop);
            if (match_pending) {
              match_pending = false;
              readiness->mark_matched();
            }
            return go_on;
          };
          stream_reader(
              std::move(pipe),
              [&](std::string_view line) {
                if (readiness != nullptr && !match_pending && !readiness->matched()) {
                  match_pending = readiness->matches(line);
                }
                emitter.gather(line, batch);
                return batch.size < kBatchLines || hand_on();
              },
              cancel_.get(), hand_on);
        } catch (const std::exception& e) {
          log::warn("[Keldora][Runner] The {} reader ended early: {}", stream, e.what());
        } catch (...) {
          log::warn("[Keldora][Runner] The {} reader ended early", stream);
        }
        finished();
      });
    } catch (const std::system_error& e) {
      // The pipe closes with the failed closure, so the child's writes fail instead of
      // blocking; its exit status still decides the outcome.
      log::warn("[Keldora][Runner] Failed to start the {} reader: {}", stream, e.what());
      finished();
      return {};
    }
  }

  UniqueFd cancel_{::eventfd(0, EFD_CLOEXEC)};
  std::stop_source stop_;
  std::mutex mutex_;  // guards running_
  std::condition_variable done_;
  int running_ = 0;
  std::thread stdout_;
  std::thread stderr_;
  // Last, so that it is gone before anything it touches.
  std::stop_callback<std::function<void()>> on_shutdown_;
};

struct Waited {
  bool stop_noted = false;
  std::expected<ExitStatus, int> status;
};

// Waits for the child's exit; a stop only gets noted (whoever stops signals the group). The child
// is reaped once no stop is signalling it any more.
Waited wait_for_command(Child& child, const CommandContext& c) {
  StopReceiver stop = c.stop;  // a change since the chain began counts
  for (;;) {
    const WaitEnd end = child.wait_exit_or_change(stop);
    if (end != WaitEnd::kFlagChanged) break;
    (void)stop.changed();  // seen; go on waiting for the exit
  }
  c.slot.release();
  auto status = child.wait();
  // An exit that raced with a stop still counts as stopped.
  return {c.stop.borrow(), std::move(status)};
}

std::optional<Child> launch(const CommandContext& c) {
  auto child = spawn_command(c.command, c.directory, &c.run, c.variables);
  if (child) return std::move(*child);
  c.status.report(kStatusDegraded, errno_text(child.error()), StatusPhase::kError);
  return std::nullopt;
}

// Puts the child where a stop finds it. A stop that came first could not see it, so the chain
// stops it now, exactly as the stop would have.
void register_for_stops(const CommandContext& c, const Child& child) {
  const auto info = process_info_of(child);
  if (!info || c.slot.store(*info)) return;
  stop_service_processes(info, c.run);
}

CommandOutcome failed(std::optional<int> code = std::nullopt) {
  return {CommandOutcome::Kind::kFailed, code};
}

CommandOutcome from_exit(const ExitStatus& status) {
  if (status.success()) return {CommandOutcome::Kind::kSucceeded, std::nullopt};
  return failed(status.code);  // no code when a signal ended it
}

std::thread start_stop_watcher(const CommandContext& c) {
  try {
    return std::thread([stop = c.stop, emit = system_lines(c)]() mutable {
      try {
        if (stop.changed() && stop.borrow()) emit(kStopRequested);
      } catch (...) {
        log::warn("[Keldora][Runner] The stop watcher ended early");
      }
    });
  } catch (const std::system_error& e) {
    log::warn("[Keldora][Runner] Failed to start the stop watcher: {}", e.what());
    return {};
  }
}

// Waits out `delay` unless the service is stopped meanwhile (false).
bool pause_unless_stopped(const StopReceiver& stop, std::chrono::milliseconds delay) {
  const UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake || !stop.register_wake_fd(wake.get())) return !stop.borrow();
  const auto deadline = std::chrono::steady_clock::now() + delay;
  while (!stop.borrow()) {
    const int left = milliseconds_until(deadline);
    if (left == 0) break;
    pollfd fd{.fd = wake.get(), .events = POLLIN, .revents = 0};
    if (::poll(&fd, 1, left) < 0 && errno != EINTR) break;
    if (fd.revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] auto n = ::read(wake.get(), &count, sizeof count);
    }
  }
  stop.unregister_wake_fd(wake.get());
  return !stop.borrow();
}

int64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// The long-lived command's readiness check, on a thread of its own from `start` until `finish`
// (which the command's end calls, and which waits for the thread).
class ReadinessCheck {
 public:
  ReadinessCheck(const CommandContext& c, const ReadinessPlan& plan, LogReadiness* log)
      : c_(c), plan_(plan), log_(log) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      c_.status.report(kStatusDegraded, fmt::format("Readiness not checked: {}", e.what()),
                       StatusPhase::kError, {}, true);
    }
  }
  ~ReadinessCheck() { finish(); }
  ReadinessCheck(const ReadinessCheck&) = delete;
  ReadinessCheck& operator=(const ReadinessCheck&) = delete;

  void finish() {
    if (!thread_.joinable()) return;
    command_ended_.send(true);
    thread_.join();
  }

 private:
  void run() {
    try {
      const ReadinessInputs inputs{.check = *plan_.check,
                                   .port = plan_.port,
                                   .directory = c_.directory,
                                   .variables = c_.variables,
                                   .run = &c_.run,
                                   .log = log_};
      const ReadinessResult result = wait_until_ready(inputs, command_ended_.receiver());
      switch (result.outcome) {
        case ReadinessOutcome::kReady:
          c_.status.report(kStatusRunning, std::nullopt, StatusPhase::kRunning,
                           {.ready_after_ms = milliseconds_since(plan_.run_started)}, false, true);
          break;
        case ReadinessOutcome::kTimedOut:
          c_.status.report(kStatusDegraded, result.message, StatusPhase::kError, {}, true);
          break;
        case ReadinessOutcome::kStopped:
          break;
      }
    } catch (const std::exception& e) {
      log::warn("[Keldora][Runner] The readiness check of {} ended early: {}", c_.service_id,
                e.what());
    }
  }

  const CommandContext& c_;
  const ReadinessPlan& plan_;
  LogReadiness* log_;
  StopSender command_ended_;
  std::thread thread_;
};

}  // namespace

void StatusReporter::report(std::string_view status, std::optional<std::string_view> message,
                            StatusPhase phase, StatusExtras extras, bool store, bool ready) {
  if (restarts_ > 0) extras.restarts = restarts_;
  if (store) {
    (void)update_status(app_, project_id_, key_.service_id, status, message, phase, extras);
  } else {
    emit_status(app_, project_id_, key_.service_id, status, message, phase, extras);
  }
  // After the event, so that a dependent's start never reaches a consumer before this status.
  board_.update(key_, phase, restarts_, ready);
}

CommandOutcome run_setup_command(const CommandContext& c) {
  auto child = launch(c);
  if (!child) return failed();
  CommandReaders readers(c, *child);
  register_for_stops(c, *child);
  const Waited waited = wait_for_command(*child, c);
  readers.join_within(kReaderGrace);
  if (waited.stop_noted) return {CommandOutcome::Kind::kStopped, std::nullopt};
  if (!waited.status) return failed();
  return from_exit(*waited.status);
}

CommandOutcome run_long_lived_command(const CommandContext& context, const ReadinessPlan& readiness,
                                      std::thread& watcher) {
  std::shared_ptr<LogReadiness> log_check;
  std::optional<std::string> check_error;
  if (readiness.check && readiness.check->kind == "log") {
    auto created = LogReadiness::create(readiness.check->target.value_or(""));
    if (created) {
      log_check = std::move(*created);
    } else {
      check_error = std::move(created.error());
    }
  }
  CommandContext c(context);
  c.log_readiness = log_check.get();

  auto child = launch(c);
  if (!child) return failed();
  // Stored before "running" goes out, so a stop sent on seeing it reaches the group.
  register_for_stops(c, *child);
  // "running" goes out before the readers start, so it precedes every output line.
  if (readiness.check) {
    c.status.report(kStatusRunning, std::nullopt, StatusPhase::kChecking,
                    {.detail = describe_readiness(*readiness.check, readiness.port)}, true);
  } else {
    c.status.report(kStatusRunning, std::nullopt, StatusPhase::kRunning, {}, true, true);
  }
  CommandReaders readers(c, *child);
  if (!watcher.joinable()) watcher = start_stop_watcher(c);
  std::optional<ReadinessCheck> check;
  if (check_error) {
    c.status.report(kStatusDegraded, *check_error, StatusPhase::kError, {}, true);
  } else if (readiness.check) {
    check.emplace(c, readiness, log_check.get());
  }
  const Waited waited = wait_for_command(*child, c);
  // Its last word comes before the run's end.
  if (check) check->finish();
  readers.join_within(kReaderGrace);
  // Unlike a setup command, a long-lived command that cannot be waited for counts as stopped.
  if (waited.stop_noted || !waited.status) return {CommandOutcome::Kind::kStopped, std::nullopt};
  return from_exit(*waited.status);
}

namespace {

// The dependencies of a service as its waiting phase names them: "db (port 5432)", or just the
// name of one without a readiness check. Ids that no longer name a service are left out: no
// start can bring them up.
struct Dependency {
  ServiceKey key;
  std::string label;
  std::string name;
};

std::vector<Dependency> dependencies_of(const AppHandle& app, std::string_view project_id,
                                        const db::Service& service) {
  std::vector<Dependency> out;
  for (const std::string& id : service.depends_on) {
    auto found = app.db.service(project_id, id);
    if (!found || !*found) continue;
    const db::Service& dependency = **found;
    const std::string& name =
        dependency.display_name.empty() ? dependency.name : dependency.display_name;
    std::string label = name;
    if (dependency.readiness) {
      label += fmt::format(
          " ({})",
          describe_readiness(*dependency.readiness,
                             dependency.port ? db::numeric_port(*dependency.port) : std::nullopt));
    }
    out.push_back({.key = ServiceKey(project_id, id), .label = std::move(label), .name = name});
  }
  return out;
}

RestartPolicy::RunEnd run_end_of(CommandOutcome::Kind kind) {
  switch (kind) {
    case CommandOutcome::Kind::kSucceeded:
      return RestartPolicy::RunEnd::kSucceeded;
    case CommandOutcome::Kind::kStopped:
      return RestartPolicy::RunEnd::kStopped;
    case CommandOutcome::Kind::kFailed:
      break;
  }
  return RestartPolicy::RunEnd::kFailed;
}

}  // namespace

void run_service_chain(ChainInputs inputs) {
  const AppHandle& app = inputs.app;
  const std::string& project_id = inputs.project_id;
  const std::string& service_id = inputs.service.id;
  const std::vector<std::string> commands = inputs.service.commands;
  const std::optional<std::string> directory = inputs.service.directory;
  const size_t total = commands.size();
  ProcessSlot& slot = *inputs.process_slot;
  StatusReporter status(app, project_id, inputs.key, *inputs.board);
  RestartPolicy policy(inputs.service.restart, inputs.restart_timing);
  const std::optional<uint16_t> port =
      inputs.service.port ? db::numeric_port(*inputs.service.port) : std::nullopt;
  ChainEnd chain_end = ChainEnd::kFailed;
  std::thread watcher;

  std::string failed_command;  // of the run that just ended
  bool cancelled = false;      // a stop came before a command of the run started
  // A start cancelled before anything ran leaves the stored status as it was.
  const auto stopped = [&] {
    status.report(kStatusStopped,
                  cancelled ? std::optional<std::string_view>(kStartCancelled) : std::nullopt,
                  StatusPhase::kEnded, {}, !cancelled);
    chain_end = ChainEnd::kStopped;
  };

  // One run: the setup commands, then the long-lived one, to the end of the long-lived one (or
  // of the first that fails or is stopped). Reports everything but the run's end.
  const auto run_once = [&](const Variables& variables,
                            std::chrono::steady_clock::time_point started) -> CommandOutcome {
    status.report(kStatusStopped, kStartingService, StatusPhase::kStarting);
    // Each start, restarts included, is a run of its own in the stored output.
    const int64_t log_run = app.db.log_writer().begin_run(project_id, service_id);
    for (size_t i = 0; i < total; ++i) {
      if (inputs.stop.borrow()) {
        cancelled = true;
        return {CommandOutcome::Kind::kStopped, std::nullopt};
      }
      const std::string& command = commands[i];
      const CommandContext c{.app = app,
                             .project_id = project_id,
                             .service_id = service_id,
                             .command = command,
                             .index = i,
                             .total = total,
                             .directory = directory,
                             .variables = variables,
                             .stop = inputs.stop,
                             .slot = slot,
                             .run = inputs.run,
                             .readers_give_up = inputs.readers_give_up,
                             .status = status,
                             .log_run = log_run};
      const bool last = i + 1 == total;
      if (!last) {
        status.report(kStatusStopped, std::nullopt, StatusPhase::kSetup,
                      {.step = i + 1, .steps = total - 1});
      }
      system_lines(c)(fmt::format("\u2192 [{} of {}] {}", i + 1, total, trim_whitespace(command)));
      const CommandOutcome outcome =
          last ? run_long_lived_command(
                     c, {.check = inputs.service.readiness, .port = port, .run_started = started},
                     watcher)
               : run_setup_command(c);
      switch (outcome.kind) {
        case CommandOutcome::Kind::kSucceeded:
          if (last) system_lines(c)(kExitedSuccessfully);
          break;
        case CommandOutcome::Kind::kStopped:
          system_lines(c)(kProcessStopped);
          return outcome;
        case CommandOutcome::Kind::kFailed:
          failed_command = command;
          return outcome;
      }
    }
    return {CommandOutcome::Kind::kSucceeded, std::nullopt};
  };

  // Every return leads to `complete`; update_status errors are dropped on purpose (the event
  // has gone out, and a row deleted meanwhile is no reason to stop).
  const auto run = [&] {
    struct stat info;
    if (directory && ::stat(directory->c_str(), &info) != 0) {
      status.report(kStatusDegraded, fmt::format("Directory {} does not exist", *directory),
                    StatusPhase::kEnded, {}, true);
      return;
    }
    const auto dependencies = dependencies_of(app, project_id, inputs.service);
    if (!dependencies.empty()) {
      std::vector<ServiceKey> keys;
      for (const auto& d : dependencies) keys.push_back(d.key);
      const DependencyWait waited = inputs.board->wait_for(
          keys, [&] { return inputs.stop.borrow(); },
          [&](const std::vector<std::string>& pending) {
            std::string detail;
            for (const auto& d : dependencies) {
              if (std::ranges::find(pending, d.key.service_id) == pending.end()) continue;
              detail += (detail.empty() ? "" : ", ") + d.label;
            }
            status.report(kStatusStopped, std::nullopt, StatusPhase::kWaiting, {.detail = detail});
          });
      switch (waited.kind) {
        case DependencyWait::Kind::kReady:
          break;
        case DependencyWait::Kind::kStopped:
          cancelled = true;
          stopped();
          return;
        case DependencyWait::Kind::kUnavailable: {
          const auto it = std::ranges::find_if(dependencies, [&](const Dependency& d) {
            return d.key.service_id == waited.service_id;
          });
          const std::string& name = it == dependencies.end() ? waited.service_id : it->name;
          status.report(kStatusDegraded,
                        fmt::format("not started: {} {}", name,
                                    waited.end == ChainEnd::kStopped ? "stopped" : "failed"),
                        StatusPhase::kEnded, {}, true);
          return;
        }
      }
    }
    for (;;) {
      // Read at each start, so an edited .env file counts from the next one.
      const auto variables = service_variables(inputs.service);
      if (!variables) {
        status.report(kStatusDegraded, variables.error(), StatusPhase::kEnded, {}, true);
        return;
      }
      const auto started = std::chrono::steady_clock::now();
      failed_command.clear();
      const CommandOutcome outcome = run_once(*variables, started);
      if (outcome.kind == CommandOutcome::Kind::kStopped) {
        stopped();
        return;
      }
      const bool succeeded = outcome.kind == CommandOutcome::Kind::kSucceeded;
      const std::string message = succeeded ? std::string()
                                  : outcome.exit_code
                                      ? fmt::format("Command `{}` failed with exit code {}",
                                                    failed_command, *outcome.exit_code)
                                      : fmt::format("Command `{}` failed", failed_command);
      const std::optional<std::string_view> shown =
          succeeded ? std::nullopt : std::optional<std::string_view>(message);
      const std::string_view how = succeeded ? kStatusStopped : kStatusDegraded;
      const auto decision =
          policy.after_run(run_end_of(outcome.kind), std::chrono::steady_clock::now() - started,
                           std::chrono::steady_clock::now());
      switch (decision.kind) {
        case RestartPolicy::Decision::Kind::kDone:
          status.report(how, shown, StatusPhase::kEnded, {}, true);
          chain_end = succeeded ? ChainEnd::kCompleted : ChainEnd::kFailed;
          return;
        case RestartPolicy::Decision::Kind::kGiveUp:
          status.report(kStatusError, kGaveUpRestarting, StatusPhase::kEnded, {}, true);
          return;
        case RestartPolicy::Decision::Kind::kRestart:
          status.set_restarts(policy.restarts());
          status.report(how, shown, StatusPhase::kRestarting,
                        {.retry_in_ms = decision.delay.count()}, true);
          if (!pause_unless_stopped(inputs.stop, decision.delay)) {
            stopped();
            return;
          }
          break;
      }
    }
  };
  try {
    run();
  } catch (const std::exception& e) {
    log::error("[Keldora][Runner] The chain of {}::{} ended early: {}", project_id, service_id,
               e.what());
  } catch (...) {
    log::error("[Keldora][Runner] The chain of {}::{} ended early", project_id, service_id);
  }

  inputs.board->finish(inputs.key, chain_end);
  inputs.complete(inputs.key);
  // The entry (and with it the flag's sender) is gone, so the watcher has ended or is ending.
  if (watcher.joinable()) watcher.join();
}

}  // namespace keldora::runner
