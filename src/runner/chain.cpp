#include "runner/chain.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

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
  return LogEmitter(c.app.events, c.project_id, c.service_id, c.command, c.index, c.total,
                    kStreamSystem);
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
    LogEmitter emitter(c.app.events, c.project_id, c.service_id, c.command, c.index, c.total,
                       stream);
    {
      std::lock_guard lock(mutex_);
      ++running_;
    }
    try {
      return std::thread(
          [this, pipe = std::move(pipe), emitter = std::move(emitter), stream]() mutable {
            try {
              const std::stop_token stop = stop_.get_token();
              // The lines of one read go on together; a read of very short lines in parts.
              LineBatch batch;
              batch.payloads.reserve(kBatchLines);
              stream_reader(
                  std::move(pipe),
                  [&](std::string_view line) {
                    emitter.gather(line, batch);
                    return batch.size < kBatchLines || emitter.paced_batch(batch, stop);
                  },
                  cancel_.get(), [&] { return emitter.paced_batch(batch, stop); });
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
  emit_status(c.app, c.project_id, c.service_id, kStatusDegraded, errno_text(child.error()),
              StatusPhase::kError);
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

}  // namespace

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

CommandOutcome run_long_lived_command(const CommandContext& c, std::thread& watcher) {
  auto child = launch(c);
  if (!child) return failed();
  // Stored before "running" goes out, so a stop sent on seeing it reaches the group.
  register_for_stops(c, *child);
  // "running" goes out before the readers start, so it precedes every output line.
  [[maybe_unused]] auto ignored = update_status(c.app, c.project_id, c.service_id, kStatusRunning,
                                                std::nullopt, StatusPhase::kRunning);
  CommandReaders readers(c, *child);
  watcher = start_stop_watcher(c);
  const Waited waited = wait_for_command(*child, c);
  readers.join_within(kReaderGrace);
  // Unlike a setup command, a long-lived command that cannot be waited for counts as stopped.
  if (waited.stop_noted || !waited.status) return {CommandOutcome::Kind::kStopped, std::nullopt};
  return from_exit(*waited.status);
}

void run_service_chain(ChainInputs inputs) {
  const AppHandle& app = inputs.app;
  const std::string& project_id = inputs.project_id;
  const std::string& service_id = inputs.service.id;
  const std::vector<std::string> commands = inputs.service.commands;
  const std::optional<std::string> directory = inputs.service.directory;
  const size_t total = commands.size();
  ProcessSlot& slot = *inputs.process_slot;
  std::thread watcher;

  // Every return leads to `complete`; update_status errors are dropped on purpose (the event
  // has gone out, and a row deleted meanwhile is no reason to stop).
  const auto run = [&] {
    struct stat info;
    if (directory && ::stat(directory->c_str(), &info) != 0) {
      (void)update_status(app, project_id, service_id, kStatusDegraded,
                          fmt::format("Directory {} does not exist", *directory),
                          StatusPhase::kEnded);
      return;
    }
    // Read at each start, so an edited .env file counts from the next one.
    const auto variables = service_variables(inputs.service);
    if (!variables) {
      (void)update_status(app, project_id, service_id, kStatusDegraded, variables.error(),
                          StatusPhase::kEnded);
      return;
    }
    emit_status(app, project_id, service_id, kStatusStopped, kStartingService,
                StatusPhase::kStarting);
    for (size_t i = 0; i < total; ++i) {
      if (inputs.stop.borrow()) {
        emit_status(app, project_id, service_id, kStatusStopped, kStartCancelled,
                    StatusPhase::kEnded);
        return;
      }
      const std::string& command = commands[i];
      const CommandContext c{.app = app,
                             .project_id = project_id,
                             .service_id = service_id,
                             .command = command,
                             .index = i,
                             .total = total,
                             .directory = directory,
                             .variables = *variables,
                             .stop = inputs.stop,
                             .slot = slot,
                             .run = inputs.run,
                             .readers_give_up = inputs.readers_give_up};
      system_lines(c)(fmt::format("\u2192 [{} of {}] {}", i + 1, total, trim_whitespace(command)));
      const bool last = i + 1 == total;
      const CommandOutcome outcome =
          last ? run_long_lived_command(c, watcher) : run_setup_command(c);
      switch (outcome.kind) {
        case CommandOutcome::Kind::kSucceeded:
          if (last) {
            system_lines(c)(kExitedSuccessfully);
            (void)update_status(app, project_id, service_id, kStatusStopped, std::nullopt,
                                StatusPhase::kEnded);
          }
          break;
        case CommandOutcome::Kind::kStopped:
          system_lines(c)(kProcessStopped);
          (void)update_status(app, project_id, service_id, kStatusStopped, std::nullopt,
                              StatusPhase::kEnded);
          return;
        case CommandOutcome::Kind::kFailed:
          (void)update_status(app, project_id, service_id, kStatusDegraded,
                              outcome.exit_code
                                  ? fmt::format("Command `{}` failed with exit code {}", command,
                                                *outcome.exit_code)
                                  : fmt::format("Command `{}` failed", command),
                              StatusPhase::kEnded);
          return;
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

  inputs.complete(inputs.key);
  // The entry (and with it the flag's sender) is gone, so the watcher has ended or is ending.
  if (watcher.joinable()) watcher.join();
}

}  // namespace keldora::runner
