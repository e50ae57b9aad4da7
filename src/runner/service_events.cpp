/*
 * Turns a service's status changes and output lines into JSON text for the page's event sink. A
 * status goes out through emit_status, alone or followed by the database write in update_status.
 * Output goes through a LogEmitter, which encodes the unchanging keys once and then adds each
 * line's text and the numbers the log writer gave it, so a line has to be recorded before its
 * payload can be finished. Lines arrive singly through the call operator, or are gathered into the
 * caller's LineBatch, which paced_batch sends and empties.
 */
#include "runner/service_events.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <exception>

#include "db/database.hpp"
#include "db/log_writer.hpp"
#include "lib/json.hpp"
#include "runner/line_text.hpp"

namespace keldora::runner {
namespace {

constexpr std::string_view kStatusEvent = "service-status";
constexpr std::string_view kLogEvent = "service-log";

// Catches only what derives from std::exception; anything else still reaches the caller.
void emit_ignoring_failure(EventSink& events, std::string_view name, std::string payload) {
  try {
    events.emit(name, std::move(payload));
  } catch (const std::exception&) {
    // The page missing one event is not the chain's concern.
  }
}

// The keys after the line, and the payload's end: `,"run":1,"seq":42,"time":1765879200000}`.
void append_line_keys(std::string& out, int64_t run, int64_t seq, int64_t time_ms) {
  // An int64_t takes at most 20 characters, sign included, so to_chars always has room and its
  // error code can go unchecked.
  std::array<char, 24> digits{};
  const auto number = [&](std::string_view key, int64_t value) {
    out += key;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
  };
  number(",\"run\":", run);
  number(",\"seq\":", seq);
  number(",\"time\":", time_ms);
  out += '}';
}

}  // namespace

std::string_view phase_name(StatusPhase phase) {
  switch (phase) {
    case StatusPhase::kWaiting:
      return "waiting";
    case StatusPhase::kStarting:
      return "starting";
    case StatusPhase::kSetup:
      return "setup";
    case StatusPhase::kChecking:
      return "checking";
    case StatusPhase::kRunning:
      return "running";
    case StatusPhase::kError:
      return "error";
    case StatusPhase::kRestarting:
      return "restarting";
    case StatusPhase::kEnded:
      // kEnded shares the return after the switch, which also gives a value outside the enum a
      // result.
      break;
  }
  return "ended";
}

void emit_status(const AppHandle& app, std::string_view project_id, std::string_view service_id,
                 std::string_view status, std::optional<std::string_view> message,
                 StatusPhase phase, const StatusExtras& extras) {
  std::string payload = "{\"projectId\":";
  append_json_string(payload, project_id);
  payload += ",\"serviceId\":";
  append_json_string(payload, service_id);
  payload += ",\"status\":";
  append_json_string(payload, status);
  if (message) {
    payload += ",\"message\":";
    append_json_string(payload, *message);
  }
  // The phase names are fixed plain words, so quotes are enough; the caller's texts need
  // append_json_string.
  payload += ",\"phase\":\"";
  payload += phase_name(phase);
  payload += '"';
  if (extras.detail) {
    payload += ",\"detail\":";
    append_json_string(payload, *extras.detail);
  }
  const auto number = [&](std::string_view key, const auto& value) {
    // Tests whether the optional is set, not its value, so a step of 0 is still written. Step 1 of
    // 3 appends `,"step":1,"steps":3`.
    if (value) payload += fmt::format(",\"{}\":{}", key, *value);
  };
  number("step", extras.step);
  number("steps", extras.steps);
  number("restarts", extras.restarts);
  number("retryInMs", extras.retry_in_ms);
  number("readyAfterMs", extras.ready_after_ms);
  payload += '}';
  emit_ignoring_failure(app.events, kStatusEvent, std::move(payload));
}

// Keeps the addresses of the sink and the log writer, not of `app`: the handle may go away, but
// those two must outlive the emitter. The texts are copied, so the views passed in need to last
// only for this call.
LogEmitter::LogEmitter(const AppHandle& app, std::string_view project_id,
                       std::string_view service_id, std::string_view command, size_t command_index,
                       size_t total_commands, std::string_view stream, int64_t run)
    : events_(&app.events),
      logs_(&app.db.log_writer()),
      source_(
          std::make_shared<const db::LogSource>(db::LogSource{.project_id = std::string(project_id),
                                                              .service_id = std::string(service_id),
                                                              .run = run,
                                                              .stream = std::string(stream)})) {
  prefix_ = "{\"projectId\":";
  append_json_string(prefix_, project_id);
  prefix_ += ",\"serviceId\":";
  append_json_string(prefix_, service_id);
  prefix_ += ",\"command\":";
  append_json_string(prefix_, command);
  prefix_ += fmt::format(",\"commandIndex\":{},\"totalCommands\":{},\"stream\":", command_index,
                         total_commands);
  append_json_string(prefix_, stream);
  prefix_ += ",\"line\":";
}

// Leaves the JSON object open: append_line_keys must follow to add the last keys and the closing
// brace.
void LogEmitter::payload_into(std::string& out, std::string_view line) const {
  // Room for the quotes, the keys after the line and a few escapes, so that the common line
  // needs no regrowth.
  out.reserve(prefix_.size() + line.size() + 80);
  // Replaces whatever the string held, so one kept from an earlier batch can be passed in again.
  out.assign(prefix_);
  append_json_line(out, line);
}

void LogEmitter::gather(std::string_view line, LineBatch& batch) const {
  ++batch.size;
  // Offsets are noted instead of views because a later append may move the text's buffer. The size
  // is read before the append, so it is the line's start: "ab" then "cde" give (0,2) and (2,3)
  // over "abcde".
  batch.spans.emplace_back(batch.text.size(), line.size());
  batch.text.append(line);
}

void LogEmitter::operator()(std::string_view line) const {
  const std::array<std::string_view, 1> lines{line};
  const db::LogWriter::Stamp stamp = logs_->record(source_, lines);
  std::string payload;
  payload_into(payload, line);
  append_line_keys(payload, source_->run, stamp.first_seq, stamp.time_ms);
  emit_ignoring_failure(*events_, kLogEvent, std::move(payload));
}

bool LogEmitter::paced_batch(LineBatch& batch, std::stop_token stop) const {
  if (batch.size == 0) return true;
  // Stored first: a consumer that holds the reader back never holds storage back.
  batch.views.clear();
  // The text no longer grows until the batch is emptied, so views into it hold through storing and
  // sending.
  for (const auto& [offset, length] : batch.spans) {
    batch.views.emplace_back(std::string_view(batch.text).substr(offset, length));
  }
  const db::LogWriter::Stamp stamp = logs_->record(source_, batch.views);

  // Gives the sink the raw lines at once and encodes them only if it calls payloads(). It refers
  // to the emitter and the batch, so it is good only during the emit below.
  class Lines final : public LogLines {
   public:
    Lines(const LogEmitter& emitter, LineBatch& batch, db::LogWriter::Stamp stamp)
        : emitter_(emitter), batch_(batch), stamp_(stamp) {
      project_id = emitter.source_->project_id;
      service_id = emitter.source_->service_id;
      stream = emitter.source_->stream;
      lines = batch.views;
    }
    std::span<std::string> payloads() override {
      // A repeated call returns the strings already made instead of encoding them again.
      if (!made_) {
        made_ = true;
        // Only ever grows, which keeps the strings of a larger batch. After five lines, a batch of
        // two reuses the first two strings, and the returned span is cut to those two.
        if (batch_.payloads.size() < batch_.size) batch_.payloads.resize(batch_.size);
        for (size_t i = 0; i < batch_.size; ++i) {
          std::string& payload = batch_.payloads[i];
          emitter_.payload_into(payload, batch_.views[i]);
          // One stamp covers the batch: with first_seq 42, three lines get seq 42, 43 and 44 and
          // share one time.
          append_line_keys(payload, emitter_.source_->run,
                           stamp_.first_seq + static_cast<int64_t>(i), stamp_.time_ms);
        }
      }
      return {batch_.payloads.data(), batch_.size};
    }

   private:
    const LogEmitter& emitter_;
    LineBatch& batch_;
    db::LogWriter::Stamp stamp_;
    bool made_ = false;
  };

  // Stays true if the sink throws, so false comes only from the sink's own answer.
  bool emitted = true;
  try {
    Lines lines(*this, batch, stamp);
    emitted = events_->emit_log_lines(kLogEvent, lines, std::move(stop));
  } catch (const std::exception&) {
    // as with emit: lost lines are no reason to stop reading
  }
  // Reached after a throw as well, so the next gather starts again at offset 0. The old views are
  // stale from here until the next non-empty batch rebuilds them.
  batch.size = 0;
  batch.text.clear();
  batch.spans.clear();
  return emitted;
}

// The event goes out before the write and whatever its outcome, so the page can show a status that
// was not stored; only the returned text tells the caller.
std::optional<std::string> update_status(const AppHandle& app, std::string_view project_id,
                                         std::string_view service_id, std::string_view status,
                                         std::optional<std::string_view> message, StatusPhase phase,
                                         const StatusExtras& extras) {
  emit_status(app, project_id, service_id, status, message, phase, extras);
  auto written = app.db.set_service_status(project_id, service_id, status);
  if (!written) return db::map_err(written.error());
  return std::nullopt;
}

}  // namespace keldora::runner
