/*
 * Queues messages for a reader in three lanes, control, log and terminal, and hands them out in
 * bounded batches. Pushes append under mutex_ and return true when the reader had gone idle, which
 * happens when take_batch finds nothing. Control messages leave first; the other two lanes are
 * merged by one shared sequence counter. Log and terminal output may be cut to stay within limits,
 * with a note in place of what went, while control messages wait until taken or cleared by
 * next_generation. Byte and line counters must change together with their deques, since the bounds
 * rest on them.
 */
#include "bridge/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "bridge/bridge_messages.hpp"
#include "lib/json.hpp"

namespace keldora::bridge {
namespace {

// About what an event's message adds to its payload (`{"kind":"event","name":"...","payload":}`).
constexpr size_t kEnvelopeBytes = 48;

// The NUL keeps pairs apart: without it, project `a` with service `bc` and project `ab` with
// service `c` would share one key. The ids are still escaped, and JSON writes a NUL as an escape,
// so they cannot contain the separator.
std::string service_of(std::string_view payload) {
  const EventTopic topic = topic_of(kServiceLogEvent, payload);
  std::string key(topic.project);
  key += '\0';
  key += topic.service;
  return key;
}

// The newest dropped line with its stream and text replaced by the note.
std::string marker_payload(std::string_view newest_dropped, uint64_t skipped, bool fell_behind) {
  Json payload = Json::parse(newest_dropped, nullptr, /*allow_exceptions=*/false);
  if (!payload.is_object()) payload = Json::object();
  payload["stream"] = "system";
  payload["line"] = fell_behind
                        ? fmt::format("\u2026 {} lines skipped (this reader fell behind)", skipped)
                        : fmt::format("\u2026 {} lines skipped", skipped);
  return to_json_text(payload);
}

// What a terminal view shows in place of output it was too slow to take.
std::string terminal_note_payload(std::string_view session_escaped, uint64_t bytes) {
  // The session id was cut from another payload and is already escaped; escaping it again would
  // double its backslashes and name another session.
  std::string payload = R"({"sessionId":")";
  payload += session_escaped;
  payload += R"(","data":)";
  append_json_string(
      payload,
      fmt::format("\r\n\x1b[2m\u2026 {} bytes skipped (this reader fell behind)\x1b[0m\r\n",
                  bytes));
  payload += '}';
  return payload;
}

}  // namespace

// Builds the messages once, joined by line feeds, and records where each one and its payload lie.
// A 2-byte payload for `service-log` gives begin 0, end 50 and payload 50 - 1 - 2 = 47, the 1
// being the closing brace; the next message begins at 51.
LogGroup LogGroup::of(std::string_view name, std::span<const std::string> payloads) {
  LogGroup group;
  size_t bytes = 0;
  for (const std::string& payload : payloads) bytes += event_message_size(name, payload) + 1;
  group.text.reserve(bytes);
  group.messages.reserve(payloads.size());
  for (const std::string& payload : payloads) {
    if (!group.text.empty()) group.text += '\n';
    const size_t begin = group.text.size();
    append_event_message(group.text, name, payload);
    const size_t end = group.text.size();
    group.messages.push_back({.begin = begin, .payload = end - 1 - payload.size(), .end = end});
    group.payload_bytes += payload.size();
  }
  return group;
}

Lane lane_of(std::string_view event_name) {
  if (event_name == kServiceLogEvent || event_name == kServiceStatusEvent) return Lane::log;
  if (event_name == kPtyOutputEvent || event_name == kPtyExitEvent) return Lane::terminal;
  return Lane::control;
}

// Must be called with mutex_ held. Clearing the mark means that of several pushes after an empty
// take_batch just the first returns true.
bool Outbox::end_idle() {
  const bool wake = idle_;
  idle_ = false;
  return wake;
}

bool Outbox::push(std::string message, std::optional<uint64_t> generation) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  // The comparison happens under the lock that next_generation takes, so a message made for an
  // earlier generation cannot slip in after the clearing.
  if (generation && *generation != generation_) return false;
  control_bytes_ += message.size();
  control_.push_back(std::move(message));
  return end_idle();
}

bool Outbox::push_event(std::string_view name, std::string payload_json) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  queue_event(name, std::move(payload_json));
  note_bounds();
  return end_idle();
}

bool Outbox::push_events(std::string_view name, std::span<std::string> payloads, bool take) {
  std::lock_guard lock(mutex_);
  if (closing_ || payloads.empty()) return false;
  for (std::string& payload : payloads) queue_event(name, take ? std::move(payload) : payload);
  note_bounds();
  return end_idle();
}

bool Outbox::push_log_group(std::shared_ptr<const LogGroup> group) {
  std::lock_guard lock(mutex_);
  if (closing_ || group->messages.empty()) return false;
  // A group stays whole while every line is kept. When lines may be cut they are queued one by
  // one, because cut_logs counts and drops single entries.
  if (!keep_every_line_ || log_catching_up_) {
    for (const auto& message : group->messages) {
      queue_event(kServiceLogEvent, std::string(group->payload(message)));
    }
  } else {
    log_bytes_ += group->payload_bytes;
    log_lines_ += group->messages.size();
    log_.push_back({.seq = next_seq_++,
                    .payload = {},
                    .service = {},
                    .skipped = 0,
                    .exit = false,
                    .status = false,
                    .group = std::move(group)});
  }
  note_bounds();
  return end_idle();
}

// Prepares log_ for cut_logs, one line per entry. The line and byte counters already include the
// group's contents, so they stay unchanged.
void Outbox::split_groups() {
  if (std::none_of(log_.begin(), log_.end(), [](const Output& o) { return o.group != nullptr; })) {
    return;
  }
  // Every line keeps its group's place in the order: the group's sequence number, then the
  // entries after it.
  std::deque<Output> out;
  for (Output& entry : log_) {
    if (!entry.group) {
      out.push_back(std::move(entry));
      continue;
    }
    for (const auto& message : entry.group->messages) {
      out.push_back({.seq = entry.seq,
                     .payload = std::string(entry.group->payload(message)),
                     .service = {},
                     .skipped = 0,
                     .exit = false,
                     .status = false,
                     .group = {}});
    }
  }
  log_ = std::move(out);
}

// Must be called with mutex_ held. Control messages are built here, while the other lanes store
// the bare payload and get their envelope in take_batch. So control_bytes_ counts whole messages
// and the other byte counters payloads alone.
void Outbox::queue_event(std::string_view name, std::string payload_json) {
  switch (lane_of(name)) {
    case Lane::control: {
      std::string message = event_message(name, payload_json);
      control_bytes_ += message.size();
      control_.push_back(std::move(message));
      break;
    }
    case Lane::log: {
      log_bytes_ += payload_json.size();
      ++log_lines_;
      log_.push_back({.seq = next_seq_++,
                      .payload = std::move(payload_json),
                      .service = {},
                      .skipped = 0,
                      .exit = false,
                      .status = name == kServiceStatusEvent,
                      .group = {}});
      const size_t cut_at = next_cut_at_ ? next_cut_at_ : limits_.log_max_messages;
      if ((!keep_every_line_ || log_catching_up_) &&
          (log_lines_ >= cut_at || log_bytes_ > limits_.log_max_bytes)) {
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
                           .exit = name == kPtyExitEvent,
                           .status = false,
                           .group = {}});
      // Waiting for four times the limit spreads the cost of a full pass over much new output.
      // With a limit of 100 bytes, a pass runs past 400 and leaves about 100, plus notes and exit
      // events.
      if (terminal_catching_up_ && terminal_bytes_ > 4 * limits_.terminal_max_bytes) {
        drop_old_terminal();
      }
      break;
  }
}

// Records when a lane went over its bound. The time stays while the lane remains over, so
// paces_since can tell a long overrun from a fresh one.
void Outbox::note_bounds() {
  const auto now = Clock::now();
  if (log_over_bound_locked()) {
    if (!log_over_since_) log_over_since_ = now;
  } else {
    log_over_since_.reset();
  }
  if (terminal_over_bound_locked()) {
    if (!terminal_over_since_) terminal_over_since_ = now;
  } else {
    terminal_over_since_.reset();
  }
}

void Outbox::drop_old_terminal() {
  // Keep the newest quarter of what may pile up; whole events only, so no character is split.
  const size_t keep = limits_.terminal_max_bytes;
  std::unordered_map<std::string, uint64_t> dropped;  // session (escaped) -> bytes
  size_t kept = 0;
  std::vector<bool> keep_entry(terminal_.size(), false);
  for (size_t i = terminal_.size(); i-- > 0;) {
    const Output& entry = terminal_[i];
    // Exit events are kept whatever the budget, since losing one would hide that the session
    // ended; they still count towards it.
    if (entry.exit || kept + entry.payload.size() <= keep) {
      keep_entry[i] = true;
      kept += entry.payload.size();
    } else {
      dropped[std::string(topic_of(kPtyOutputEvent, entry.payload).session)] +=
          entry.payload.size();
    }
  }
  std::deque<Output> out;
  std::unordered_map<std::string, bool> noted;
  terminal_bytes_ = 0;
  for (size_t i = 0; i < terminal_.size(); ++i) {
    Output& entry = terminal_[i];
    if (!keep_entry[i]) {
      std::string session(topic_of(kPtyOutputEvent, entry.payload).session);
      // Each session gets one note per pass, in the place of its oldest dropped event, with the
      // total for all of them.
      if (noted[session]) continue;
      noted[session] = true;
      entry.payload = terminal_note_payload(session, dropped[session]);
    }
    terminal_bytes_ += entry.payload.size();
    out.push_back(std::move(entry));
  }
  terminal_ = std::move(out);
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
  split_groups();
  std::unordered_map<std::string, Tally> tallies;
  for (auto& entry : log_) {
    if (entry.status) continue;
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
    if (entry.status) {
      kept[i] = true;  // a status is never cut, and costs no line's place
      continue;
    }
    Tally& tally = tallies[*entry.service];
    // The flag stays set, so a shorter, older line cannot slip in behind a dropped one. Half the
    // byte limit as budget leaves room to grow before the next cut.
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
    if (entry.status) {
      log_bytes_ += entry.payload.size();
      out.push_back(std::move(entry));
      continue;
    }
    const Tally& tally = tallies[*entry.service];
    if (entry.skipped != 0) {
      if (tally.dropped != 0) continue;  // merged into the service's new marker
    } else if (!kept[i]) {
      if (i != tally.newest_dropped) continue;
      const uint64_t skipped = tally.dropped + tally.earlier_skipped;
      entry.payload = marker_payload(entry.payload, skipped, log_catching_up_);
      entry.skipped = skipped;
    }
    log_bytes_ += entry.payload.size();
    out.push_back(std::move(entry));
  }
  log_ = std::move(out);
  // Holds because split_groups left one line per entry; statuses and markers are counted too.
  log_lines_ = log_.size();
  // Asks for at least half of log_max_messages in new entries before the count forces another cut;
  // otherwise many services with their kept lines could make every push rescan the lane. With a
  // maximum of 1000, 900 entries left give 1400, while 100 left give 1000.
  next_cut_at_ = std::max(limits_.log_max_messages, log_.size() + limits_.log_max_messages / 2);
}

std::optional<std::string> Outbox::take_batch() {
  std::lock_guard lock(mutex_);
  if (control_.empty() && log_.empty() && terminal_.empty()) {
    // Set under the same lock as the check, so a push is either seen here or finds the mark and
    // returns true.
    idle_ = true;
    return std::nullopt;
  }
  const std::string_view before = frame_.lines ? std::string_view() : frame_.before;
  const char separator = frame_.lines ? '\n' : ',';
  std::string batch;
  // Grown once rather than doubling through a megabyte: each message adds its event's envelope.
  const size_t pending = control_bytes_ + log_bytes_ + terminal_bytes_ +
                         kEnvelopeBytes * (log_lines_ + terminal_.size()) + before.size() +
                         frame_.after.size() + 2;
  batch.reserve(std::min(pending, limits_.max_bytes + before.size() + frame_.after.size() + 2));
  batch += before;
  if (!frame_.lines) batch += '[';
  size_t count = 0;
  auto fits = [&](size_t size) {
    // The first message goes whatever its size; otherwise one larger than max_bytes would block
    // its lane for good.
    if (count == 0) return true;
    return count < limits_.max_messages &&
           batch.size() - before.size() + size + 2 <= limits_.max_bytes;
  };
  while (!control_.empty() && fits(control_.front().size())) {
    if (count++ > 0) batch += separator;
    batch += control_.front();
    control_bytes_ -= control_.front().size();
    control_.pop_front();
  }
  // Output of both lanes in the order it was pushed.
  while (!log_.empty() || !terminal_.empty()) {
    const bool from_log =
        terminal_.empty() || (!log_.empty() && log_.front().seq < terminal_.front().seq);
    auto& lane = from_log ? log_ : terminal_;
    if (from_log && lane.front().group) {
      const LogGroup& group = *lane.front().group;
      const size_t lines = group.messages.size();
      // Taken whole: a consumer's transfer may run past its caps by at most one group.
      if (count > 0 && (count + lines > limits_.max_messages ||
                        batch.size() - before.size() + group.text.size() + 2 > limits_.max_bytes)) {
        break;
      }
      if (count > 0) batch += separator;
      // The group's text already has line feeds between messages, so one append will do; the array
      // frame needs commas and copies each message by its offsets.
      if (separator == '\n') {
        batch += group.text;
      } else {
        for (size_t i = 0; i < lines; ++i) {
          const auto& m = group.messages[i];
          if (i > 0) batch += separator;
          batch.append(group.text, m.begin, m.end - m.begin);
        }
      }
      count += lines;
      log_bytes_ -= group.payload_bytes;
      log_lines_ -= lines;
      lane.pop_front();
      continue;
    }
    const std::string_view name =
        from_log ? (lane.front().status ? kServiceStatusEvent : kServiceLogEvent)
                 : (lane.front().exit ? kPtyExitEvent : kPtyOutputEvent);
    const std::string& payload = lane.front().payload;
    if (!fits(event_message_size(name, payload))) break;
    if (count++ > 0) batch += separator;
    append_event_message(batch, name, payload);
    (from_log ? log_bytes_ : terminal_bytes_) -= payload.size();
    if (from_log) --log_lines_;
    lane.pop_front();
  }
  if (frame_.lines) {
    batch += '\n';
  } else {
    batch += ']';
    batch += frame_.after;
  }
  // An empty lane means the reader has caught up, which ends the dropping and resets the cut
  // threshold.
  if (log_.empty()) {
    next_cut_at_ = 0;
    log_catching_up_ = false;
  }
  if (terminal_.empty()) terminal_catching_up_ = false;
  // With closing_ set no push is accepted, so an empty control lane means the final message from
  // abandon has been taken.
  if (closing_ && control_.empty()) finished_ = true;
  note_bounds();
  return batch;
}

void Outbox::next_generation() {
  std::lock_guard lock(mutex_);
  control_.clear();
  log_.clear();
  terminal_.clear();
  control_bytes_ = 0;
  log_bytes_ = 0;
  log_lines_ = 0;
  terminal_bytes_ = 0;
  next_cut_at_ = 0;
  log_catching_up_ = false;
  terminal_catching_up_ = false;
  note_bounds();
  ++generation_;
}

uint64_t Outbox::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Outbox::set_keep_every_line(bool keep, WhenBehind when_behind) {
  std::lock_guard lock(mutex_);
  keep_every_line_ = keep;
  when_behind_ = when_behind;
}

bool Outbox::keeps_every_line() const {
  std::lock_guard lock(mutex_);
  return keep_every_line_;
}

WhenBehind Outbox::when_behind() const {
  std::lock_guard lock(mutex_);
  return when_behind_;
}

// Gives the start of the current overrun, or nothing after closing, within bounds, or while the
// lane limits itself by dropping.
std::optional<std::chrono::steady_clock::time_point> Outbox::paces_since(Lane lane) const {
  std::lock_guard lock(mutex_);
  if (closing_) return std::nullopt;
  switch (lane) {
    case Lane::log:
      if (!keep_every_line_ || log_catching_up_) return std::nullopt;
      return log_over_since_;
    case Lane::terminal:
      if (terminal_catching_up_) return std::nullopt;
      return terminal_over_since_;
    case Lane::control:
      break;
  }
  return std::nullopt;
}

bool Outbox::log_over_bound_locked() const {
  return log_lines_ >= limits_.log_max_messages || log_bytes_ > limits_.log_max_bytes;
}

bool Outbox::terminal_over_bound_locked() const {
  return terminal_bytes_ > limits_.terminal_max_bytes;
}

bool Outbox::log_over_bound() const {
  std::lock_guard lock(mutex_);
  return log_over_bound_locked();
}

bool Outbox::terminal_over_bound() const {
  std::lock_guard lock(mutex_);
  return terminal_over_bound_locked();
}

void Outbox::fall_behind_skip() {
  std::lock_guard lock(mutex_);
  // Set before cut_logs, which reads it to word the markers; later pushes may then cut too, until
  // take_batch empties the lane.
  log_catching_up_ = true;
  cut_logs();
  note_bounds();
}

void Outbox::fall_behind_terminal() {
  std::lock_guard lock(mutex_);
  // Nothing is dropped yet; queue_event does that at a later push.
  terminal_catching_up_ = true;
}

// Replaces waiting log and terminal output with make_final's message, queued behind the control
// messages already there. The count passed to it includes what markers stand for: a group of 10, a
// plain line and a marker for 5 give 16. make_final runs with mutex_ held, so it must not wait for
// a thread that needs this Outbox. A second call does nothing.
bool Outbox::abandon(const std::function<std::string(uint64_t)>& make_final) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  uint64_t lines = 0;
  for (const auto& entry : log_) {
    if (entry.group) {
      lines += entry.group->messages.size();
    } else if (!entry.status) {
      lines += entry.skipped != 0 ? entry.skipped : 1;
    }
  }
  log_.clear();
  terminal_.clear();
  log_bytes_ = 0;
  log_lines_ = 0;
  terminal_bytes_ = 0;
  std::string last = make_final(lines);
  control_bytes_ += last.size();
  control_.push_back(std::move(last));
  closing_ = true;
  note_bounds();
  return end_idle();
}

bool Outbox::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool Outbox::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool Outbox::control_overflowed() const {
  std::lock_guard lock(mutex_);
  // The front message is left out, so a single large one is no overflow. With a limit of 100, a
  // lone message of 500 passes, and a second of 101 behind it overflows.
  return !control_.empty() && control_bytes_ - control_.front().size() > limits_.control_max_bytes;
}

size_t Outbox::size() const {
  std::lock_guard lock(mutex_);
  // One log entry may be a group of many lines, hence log_lines_ here.
  return control_.size() + log_lines_ + terminal_.size();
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
