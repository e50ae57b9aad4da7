#pragma once
// The core's only way to talk to the page without being asked: named events with JSON payloads.
#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/json.hpp"

namespace keldora {

// The longest a paced producer (a service's output reader, a terminal) waits for any one
// consumer that has fallen behind. Past it the consumer is cut, never the producer.
inline constexpr std::chrono::milliseconds kStallBudget{2000};

// Thread-safe: any thread may emit at any time. Implementations must deliver the events of one
// emitting thread in order; a service's `service-status` never overtakes its `service-log` lines,
// but events of no stream (anything but `service-*` and `pty-*`) may overtake queued output.
// The payload is already compact JSON text so that hot paths (one event per output line) never
// build a JSON tree.
//
// Two ways in:
// - `emit` never blocks. Replies, statuses and exits go this way.
// - `emit_paced` is for producers that read a pipe or a terminal and can simply stop reading:
//   the sink may block the caller while a consumer of that stream is behind, which leaves the
//   child's output in the kernel's buffer and makes the child wait, as in any terminal, but for
//   at most kStallBudget per consumer. Which consumers block is the sink's business (a page
//   coalesces log lines instead; terminal output and a command-line follower want every byte).
//   Returns false, without emitting, when `stop` is requested while waiting; the caller is then
//   expected to wind down.
// One read's lines of a service's output, in order. A sink that prints them reads the text; one
// that passes JSON on asks for their `service-log` payloads, which are made on first asking, so
// that an owner nobody is connected to never writes a line as JSON.
class LogLines {
 public:
  std::string_view project_id;
  std::string_view service_id;
  std::string_view stream;
  std::span<const std::string_view> lines;
  // As many as `lines`; a sink may move from them only as `emit_paced_batch` may.
  [[nodiscard]] virtual std::span<std::string> payloads() = 0;

 protected:
  LogLines() = default;
  ~LogLines() = default;
  LogLines(const LogLines&) = default;
  LogLines& operator=(const LogLines&) = default;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, std::string payload_json) = 0;

  virtual bool emit_paced(std::string_view name, std::string payload_json,
                          std::stop_token /*stop*/) {
    emit(name, std::move(payload_json));
    return true;
  }

  // Several events of one name and one stream, in order, as one call: a service printing
  // thousands of lines a second costs its consumers one lock and one wake per read rather than
  // per line. Paced as `emit_paced`, once for the whole batch. The sink may move from the
  // payloads (one that only reads them says so, for a caller that passes them on). False, with the
  // events from the first one not emitted on, when `stop` was requested while waiting.
  virtual bool emit_paced_batch(std::string_view name, std::span<std::string> payloads,
                                std::stop_token stop) {
    for (std::string& payload : payloads) {
      if (!emit_paced(name, std::move(payload), stop)) return false;
    }
    return true;
  }

  // A service's lines as `service-log` events (`name`), paced as `emit_paced_batch`.
  virtual bool emit_log_lines(std::string_view name, LogLines& lines, std::stop_token stop) {
    return emit_paced_batch(name, lines.payloads(), std::move(stop));
  }

  void emit_json(std::string_view name, const Json& payload) { emit(name, to_json_text(payload)); }
};

// Drops everything: for the command line, where nobody listens.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace keldora
