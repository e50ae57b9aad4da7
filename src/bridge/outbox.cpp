#include "bridge/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "bridge/bridge_messages.hpp"
#include "lib/json.hpp"

namespace keldora::bridge {
namespace {

constexpr std::string_view kLogEvent = "service-log";
constexpr std::string_view kTerminalEvent = "pty-output";
constexpr std::string_view kTerminalExitEvent = "pty-exit";

// The raw (still escaped) text of the string value of a top-level `"key":"...` in a compact JSON
// object. Inside a JSON string every quote is escaped, so the pattern cannot match inside a value.
std::string_view raw_string_value(std::string_view json, std::string_view key) {
  std::string pattern = "\"";
  pattern += key;
  pattern += "\":\"";
  const size_t at = json.find(pattern);
  if (at == std::string_view::npos) return {};
  const size_t start = at + pattern.size();
  for (size_t i = start; i < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      return json.substr(start, i - start);
    }
  }
  return {};
}

std::string service_of(std::string_view payload) {
  std::string key(raw_string_value(payload, "projectId"));
  key += '\0';
  key += raw_string_value(payload, "serviceId");
  return key;
}

// The newest dropped line with its stream and text replaced by the note.
std::string marker_payload(std::string_view newest_dropped, uint64_t skipped) {
  Json payload = Json::parse(newest_dropped, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) payload = Json::object();
  payload["stream"] = "system";
  payload["line"] = fmt::format("\u2026 {} lines skipped", skipped);
  return to_json_text(payload);
}

}  // namespace

Lane lane_of(std::string_view event_name) {
  if (event_name == kLogEvent) return Lane::log;
  if (event_name == kTerminalEvent || event_name == kTerminalExitEvent) return Lane::terminal;
  return Lane::control;
}

bool Outbox::end_idle() {
  const bool wake = idle_;
  idle_ = false;
  return wake;
}

bool Outbox::push(std::string message, std::optional<uint64_t> generation) {
  std::lock_guard lock(mutex_);
  if (generation && *generation != generation_) return false;
  control_.push_back(std::move(message));
  return end_idle();
}

bool Outbox::push_event(std::string_view name, std::string payload_json) {
  std::lock_guard lock(mutex_);
  switch (lane_of(name)) {
    case Lane::control:
      control_.push_back(event_message(name, payload_json));
      break;
    case Lane::log: {
      log_bytes_ += payload_json.size();
      log_.push_back(
          {.seq = next_seq_++, .payload = std::move(payload_json), .service = {}, .skipped = 0});
      const size_t cut_at = next_cut_at_ ? next_cut_at_ : limits_.log_max_messages;
      if (!keep_every_line_ && (log_.size() >= cut_at || log_bytes_ > limits_.log_max_bytes)) {
        cut_logs();
      }
      break;
    }
    case Lane::terminal:
      terminal_bytes_ += payload_json.size();
      terminal_.push_back({.seq = next_seq_++,
                           .payload = std::move(payload_json),
                           .service = {},
                           .skipped = 0,
                           .exit = name == kTerminalExitEvent});
      break;
  }
  return end_idle();
}

void Outbox::cut_logs() {
  struct Tally {
    size_t lines = 0;
    size_t kept = 0;
    size_t quota = 0;
    uint64_t dropped = 0;
    uint64_t earlier_skipped = 0;  // what the pending marker already stands for
    size_t newest_dropped = 0;     // index into log_, valid when dropped > 0
  };
  std::unordered_map<std::string, Tally> tallies;
  for (auto& entry : log_) {
    if (!entry.service) entry.service = service_of(entry.payload);
    Tally& tally = tallies[*entry.service];
    if (entry.skipped == 0) {
      ++tally.lines;
    } else {
      tally.earlier_skipped += entry.skipped;
    }
  }
  // A service that loses lines keeps one place fewer, for its marker: the page keeps only
  // `log_keep_per_service` entries, and the note must be among them.
  const size_t keep = std::max<size_t>(limits_.log_keep_per_service, 1);
  for (auto& [service, tally] : tallies) tally.quota = tally.lines > keep ? keep - 1 : keep;

  // Newest first: a service's kept lines are its newest, and once the byte budget is spent every
  // older line goes too.
  const size_t budget = limits_.log_max_bytes / 2;
  size_t used = 0;
  bool budget_spent = false;
  std::vector<bool> kept(log_.size(), false);
  for (size_t i = log_.size(); i-- > 0;) {
    const Output& entry = log_[i];
    if (entry.skipped != 0) continue;
    Tally& tally = tallies[*entry.service];
    if (!budget_spent && used + entry.payload.size() > budget) budget_spent = true;
    if (!budget_spent && tally.kept < tally.quota) {
      kept[i] = true;
      ++tally.kept;
      used += entry.payload.size();
    } else if (tally.dropped++ == 0) {
      tally.newest_dropped = i;
    }
  }

  std::deque<Output> out;
  log_bytes_ = 0;
  for (size_t i = 0; i < log_.size(); ++i) {
    Output& entry = log_[i];
    const Tally& tally = tallies[*entry.service];
    if (entry.skipped != 0) {
      if (tally.dropped != 0) continue;  // merged into the service's new marker
    } else if (!kept[i]) {
      if (i != tally.newest_dropped) continue;
      const uint64_t skipped = tally.dropped + tally.earlier_skipped;
      entry.payload = marker_payload(entry.payload, skipped);
      entry.skipped = skipped;
    }
    log_bytes_ += entry.payload.size();
    out.push_back(std::move(entry));
  }
  log_ = std::move(out);
  next_cut_at_ = std::max(limits_.log_max_messages, log_.size() + limits_.log_max_messages / 2);
}

std::optional<std::string> Outbox::take_batch() {
  std::lock_guard lock(mutex_);
  if (control_.empty() && log_.empty() && terminal_.empty()) {
    idle_ = true;
    return std::nullopt;
  }
  const std::string_view before = frame_.lines ? std::string_view() : frame_.before;
  const char separator = frame_.lines ? '\n' : ',';
  std::string batch(before);
  if (!frame_.lines) batch += '[';
  size_t count = 0;
  auto fits = [&](size_t size) {
    if (count == 0) return true;
    return count < limits_.max_messages &&
           batch.size() - before.size() + size + 2 <= limits_.max_bytes;
  };
  while (!control_.empty() && fits(control_.front().size())) {
    if (count++ > 0) batch += separator;
    batch += control_.front();
    control_.pop_front();
  }
  // Output of both lanes in the order it was pushed.
  while (!log_.empty() || !terminal_.empty()) {
    const bool from_log =
        terminal_.empty() || (!log_.empty() && log_.front().seq < terminal_.front().seq);
    auto& lane = from_log ? log_ : terminal_;
    const std::string_view name =
        from_log ? kLogEvent : (lane.front().exit ? kTerminalExitEvent : kTerminalEvent);
    const std::string& payload = lane.front().payload;
    if (!fits(event_message_size(name, payload))) break;
    if (count++ > 0) batch += separator;
    append_event_message(batch, name, payload);
    (from_log ? log_bytes_ : terminal_bytes_) -= payload.size();
    lane.pop_front();
  }
  if (frame_.lines) {
    batch += '\n';
  } else {
    batch += ']';
    batch += frame_.after;
  }
  if (log_.empty()) next_cut_at_ = 0;
  return batch;
}

void Outbox::next_generation() {
  std::lock_guard lock(mutex_);
  control_.clear();
  log_.clear();
  terminal_.clear();
  log_bytes_ = 0;
  terminal_bytes_ = 0;
  next_cut_at_ = 0;
  ++generation_;
}

uint64_t Outbox::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Outbox::set_keep_every_line(bool keep) {
  std::lock_guard lock(mutex_);
  keep_every_line_ = keep;
}

bool Outbox::keeps_every_line() const {
  std::lock_guard lock(mutex_);
  return keep_every_line_;
}

bool Outbox::log_over_bound() const {
  std::lock_guard lock(mutex_);
  return log_.size() >= limits_.log_max_messages || log_bytes_ > limits_.log_max_bytes;
}

bool Outbox::terminal_over_bound() const {
  std::lock_guard lock(mutex_);
  return terminal_bytes_ > limits_.terminal_max_bytes;
}

size_t Outbox::size() const {
  std::lock_guard lock(mutex_);
  return control_.size() + log_.size() + terminal_.size();
}

size_t Outbox::log_bytes() const {
  std::lock_guard lock(mutex_);
  return log_bytes_;
}

size_t Outbox::terminal_bytes() const {
  std::lock_guard lock(mutex_);
  return terminal_bytes_;
}

}  // namespace keldora::bridge
