#pragma once
// The two events through which the page follows a running service, and the one place where the
// runner writes a status to the database.
//   service-status {"projectId","serviceId","status","message"?,"phase","detail"?,"step"?,
//                  "steps"?,"restarts"?,"retryInMs"?,"readyAfterMs"?}   (each optional key left
//                  out when absent; phase and the others: see StatusPhase and StatusExtras)
//   service-log {"projectId","serviceId","command","commandIndex","totalCommands","stream","line",
//                "run","seq","time"}   (run: the service's run, numbered from 1; seq: the line's
//                number in the stored output, db/log_records.hpp; time: ms since the epoch)
// Payload texts are built directly (no JSON tree): one allocation per log line. A failure to emit
// is ignored. Thread-safe as far as the sink and the database are.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/event_sink.hpp"

namespace keldora::db {
class Database;
class LogWriter;
struct LogSource;
}  // namespace keldora::db

namespace keldora::runner {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusDegraded = "degraded";
inline constexpr std::string_view kStatusError = "error";  // gave up restarting

inline constexpr std::string_view kStreamStdout = "stdout";
inline constexpr std::string_view kStreamStderr = "stderr";
inline constexpr std::string_view kStreamSystem = "system";

// Where a run is, so that a client never has to read a message text to know it:
//   kWaiting     its dependencies are not ready yet (detail: what it waits for)
//   kStarting    a run begins
//   kSetup       a setup command starts (step of steps)
//   kChecking    the long-lived command runs, its readiness check has not passed (detail: the
//   check) kRunning     ready (readyAfterMs: from the run's start) kError       something failed,
//   the run goes on (a launch failure, a readiness timeout) kRestarting  this run ended and another
//   follows in retryInMs kEnded       the service's last run ended
// A run ends with exactly one kRestarting or kEnded status, emitted after every line of the run,
// so a consumer that has seen it has seen the run's whole output; kEnded also ends the service.
enum class StatusPhase {
  kWaiting,
  kStarting,
  kSetup,
  kChecking,
  kRunning,
  kError,
  kRestarting,
  kEnded
};

// The keys a status carries besides its status, message and phase; each left out when unset.
struct StatusExtras {
  std::optional<std::string_view> detail = {};
  std::optional<size_t> step = {};
  std::optional<size_t> steps = {};
  std::optional<uint64_t> restarts = {};  // set only once the service has been restarted
  std::optional<int64_t> retry_in_ms = {};
  std::optional<int64_t> ready_after_ms = {};
};

[[nodiscard]] std::string_view phase_name(StatusPhase phase);

// What a chain reports to: the page's events and the shared database.
struct AppHandle {
  db::Database& db;
  EventSink& events;
};

void emit_status(const AppHandle& app, std::string_view project_id, std::string_view service_id,
                 std::string_view status, std::optional<std::string_view> message,
                 StatusPhase phase, const StatusExtras& extras = {});

// The lines of one command's stream in one run, each stored (db::LogWriter: numbered, stamped and
// queued, never waiting on the disk) and then sent as a `service-log` event whose payload ends
// with the line's `"run":N,"seq":N,"time":MS`. Everything before the line is encoded once.
// The lines gathered for one emit. The strings are kept between batches, so that when no sink
// takes them (a printer only reads them) a line costs no allocation.
struct LineBatch {
  size_t size = 0;                               // lines gathered
  std::string text;                              // the lines themselves
  std::vector<std::pair<size_t, size_t>> spans;  // (offset, length) in `text`
  std::vector<std::string_view> views;
  std::vector<std::string> payloads;  // made only when a sink asks; kept between reads
};

class LogEmitter {
 public:
  LogEmitter(const AppHandle& app, std::string_view project_id, std::string_view service_id,
             std::string_view command, size_t command_index, size_t total_commands,
             std::string_view stream, int64_t run);
  void operator()(std::string_view line) const;
  // For lines read from a command's output: `gather` each line of one read, then `paced_batch`
  // stores and sends them and empties the batch. The sink may hold the reader while a consumer
  // that must see every line is behind. False when `stop` was requested meanwhile (the rest of
  // the batch not emitted; every line of it is stored all the same).
  void gather(std::string_view line, LineBatch& batch) const;
  [[nodiscard]] bool paced_batch(LineBatch& batch, std::stop_token stop) const;

 private:
  void payload_into(std::string& out, std::string_view line) const;

  EventSink* events_;
  db::LogWriter* logs_;
  std::shared_ptr<const db::LogSource> source_;
  std::string prefix_;  // the payload up to and including `"line":`
};

// Emits the status (with `message`), then stores the status (never the message). Returns the
// database error's text when the write failed.
std::optional<std::string> update_status(const AppHandle& app, std::string_view project_id,
                                         std::string_view service_id, std::string_view status,
                                         std::optional<std::string_view> message, StatusPhase phase,
                                         const StatusExtras& extras = {});

}  // namespace keldora::runner
