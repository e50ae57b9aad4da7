#include "runner/service_events.hpp"

#include <fmt/format.h>

#include <exception>

#include "db/database.hpp"
#include "lib/json.hpp"
#include "runner/line_text.hpp"

namespace keldora::runner {
namespace {

constexpr std::string_view kStatusEvent = "service-status";
constexpr std::string_view kLogEvent = "service-log";

void emit_ignoring_failure(EventSink& events, std::string_view name, std::string payload) {
  try {
    events.emit(name, std::move(payload));
  } catch (const std::exception&) {
    // The page missing one event is not the chain's concern.
  }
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
  payload += ",\"phase\":\"";
  payload += phase_name(phase);
  payload += '"';
  if (extras.detail) {
    payload += ",\"detail\":";
    append_json_string(payload, *extras.detail);
  }
  const auto number = [&](std::string_view key, const auto& value) {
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

void emit_log(const AppHandle& app, std::string_view project_id, std::string_view service_id,
              std::string_view command, size_t command_index, size_t total_commands,
              std::string_view stream, std::string_view line) {
  LogEmitter(app.events, project_id, service_id, command, command_index, total_commands,
             stream)(line);
}

LogEmitter::LogEmitter(EventSink& events, std::string_view project_id, std::string_view service_id,
                       std::string_view command, size_t command_index, size_t total_commands,
                       std::string_view stream)
    : events_(events) {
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

std::string LogEmitter::payload(std::string_view line) const {
  std::string payload;
  payload_into(payload, line);
  return payload;
}

void LogEmitter::payload_into(std::string& out, std::string_view line) const {
  // Room for the quotes, the brace and a few escapes, so that the common line needs no regrowth.
  out.reserve(prefix_.size() + line.size() + 16);
  out.assign(prefix_);
  append_json_line(out, line);
  out += '}';
}

void LogEmitter::gather(std::string_view line, LineBatch& batch) const {
  if (batch.size == batch.payloads.size()) batch.payloads.emplace_back();
  payload_into(batch.payloads[batch.size++], line);
}

void LogEmitter::operator()(std::string_view line) const {
  emit_ignoring_failure(events_, kLogEvent, payload(line));
}

bool LogEmitter::paced(std::string_view line, std::stop_token stop) const {
  try {
    return events_.emit_paced(kLogEvent, payload(line), std::move(stop));
  } catch (const std::exception&) {
    return true;  // as with emit: one lost line is no reason to stop reading
  }
}

bool LogEmitter::paced_batch(LineBatch& batch, std::stop_token stop) const {
  if (batch.size == 0) return true;
  bool emitted = true;
  try {
    emitted = events_.emit_paced_batch(
        kLogEvent, std::span<std::string>(batch.payloads.data(), batch.size), std::move(stop));
  } catch (const std::exception&) {
    // as with emit: lost lines are no reason to stop reading
  }
  batch.size = 0;
  return emitted;
}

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
