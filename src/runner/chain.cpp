#include "runner/chain.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <expected>
#include <system_error>
#include <utility>

#include "lib/errno_text.hpp"
#include "lib/log.hpp"
#include "lib/unique_fd.hpp"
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

// Both output streams of one command, each forwarded by its own thread.
class CommandReaders {
 public:
  CommandReaders(const CommandContext& c, Child& child) {
    stdout_ = start(child.take_stdout(), kStreamStdout, c);
    stderr_ = start(child.take_stderr(), kStreamStderr, c);
  }
  ~CommandReaders() { join(); }
  CommandReaders(const CommandReaders&) = delete;
  CommandReaders& operator=(const CommandReaders&) = delete;

  // Standard output first, then standard error; each ends at its pipe's end of file.
  void join() {
    if (stdout_.joinable()) stdout_.join();
    if (stderr_.joinable()) stderr_.join();
  }

 private:
  static std::thread start(UniqueFd pipe, std::string_view stream, const CommandContext& c) {
    LogEmitter emitter(c.app.events, c.project_id, c.service_id, c.command, c.index, c.total,
                       stream);
    try {
      return std::thread([pipe = std::move(pipe), emitter = std::move(emitter),
                          cancel = c.cancel_readers_fd]() mutable {
        stream_reader(std::move(pipe), emitter, cancel);
      });
    } catch (const std::system_error& e) {
      // The pipe closes with the failed closure, so the child's writes fail instead of
      // blocking; its exit status still decides the outcome.
      log::warn("[Keldora][Runner] Failed to start the {} reader: {}", stream, e.what());
      return {};
    }
  }

  std::thread stdout_;
  std::thread stderr_;
};

struct Waited {
  bool stop_noted = false;
  std::expected<ExitStatus, int> status;
};

// Waits for the child's exit or a stop, whichever comes first. A stop kills the child's own
// process at once (the registry's stop takes care of its group); a dropped sender just waits.
Waited wait_for_command(Child& child, const StopReceiver& chain_stop) {
  const StopReceiver stop = chain_stop;  // a change since the chain began counts
  bool stop_noted = false;
  if (child.wait_exit_or_change(stop) == WaitEnd::kFlagChanged && stop.borrow()) {
    stop_noted = true;
    child.kill();
  }
  auto status = child.wait();
  // An exit that raced with a stop still counts as stopped.
  if (!stop_noted && chain_stop.borrow()) stop_noted = true;
  return {stop_noted, std::move(status)};
}

std::optional<Child> launch(const CommandContext& c) {
  auto child = spawn_command(c.command, c.directory);
  if (child) return std::move(*child);
  emit_status(c.app, c.project_id, c.service_id, kStatusDegraded, errno_text(child.error()));
  return std::nullopt;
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
      if (stop.changed() && stop.borrow()) emit(kStopRequested);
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
  const Waited waited = wait_for_command(*child, c.stop);
  readers.join();
  if (waited.stop_noted) return {CommandOutcome::Kind::kStopped, std::nullopt};
  if (!waited.status) return failed();
  return from_exit(*waited.status);
}

CommandOutcome run_long_lived_command(const CommandContext& c, ProcessSlot& process_slot,
                                      std::thread& watcher) {
  auto child = launch(c);
  if (!child) return failed();
  // "running" goes out before the readers start, so it precedes every output line.
  [[maybe_unused]] auto ignored =
      update_status(c.app, c.project_id, c.service_id, kStatusRunning, std::nullopt);
  CommandReaders readers(c, *child);
  if (const auto info = process_info_of(*child)) process_slot.store(*info);
  watcher = start_stop_watcher(c);
  const Waited waited = wait_for_command(*child, c.stop);
  readers.join();
  clear_process_slot(process_slot);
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
  [&] {
    struct stat info;
    if (directory && ::stat(directory->c_str(), &info) != 0) {
      (void)update_status(app, project_id, service_id, kStatusDegraded,
                          fmt::format("Directory {} does not exist", *directory));
      return;
    }
    emit_status(app, project_id, service_id, kStatusStopped, kStartingService);
    for (size_t i = 0; i < total; ++i) {
      if (inputs.stop.borrow()) {
        emit_status(app, project_id, service_id, kStatusStopped, kStartCancelled);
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
                             .stop = inputs.stop,
                             .cancel_readers_fd = inputs.cancel_readers_fd};
      system_lines(c)(fmt::format("\u2192 [{} of {}] {}", i + 1, total, trim_whitespace(command)));
      const bool last = i + 1 == total;
      const CommandOutcome outcome =
          last ? run_long_lived_command(c, slot, watcher) : run_setup_command(c);
      switch (outcome.kind) {
        case CommandOutcome::Kind::kSucceeded:
          if (last) {
            system_lines(c)(kExitedSuccessfully);
            (void)update_status(app, project_id, service_id, kStatusStopped, std::nullopt);
          }
          break;
        case CommandOutcome::Kind::kStopped:
          clear_process_slot(slot);
          system_lines(c)(kProcessStopped);
          (void)update_status(app, project_id, service_id, kStatusStopped, std::nullopt);
          return;
        case CommandOutcome::Kind::kFailed:
          clear_process_slot(slot);
          (void)update_status(app, project_id, service_id, kStatusDegraded,
                              outcome.exit_code
                                  ? fmt::format("Command `{}` failed with exit code {}", command,
                                                *outcome.exit_code)
                                  : fmt::format("Command `{}` failed", command));
          return;
      }
    }
    clear_process_slot(slot);
  }();

  inputs.complete(inputs.key);
  // The entry (and with it the flag's sender) is gone, so the watcher has ended or is ending.
  if (watcher.joinable()) watcher.join();
}

}  // namespace keldora::runner
