#include "cli/printing_sink.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "lib/log.hpp"
#include "lib/write_all.hpp"

namespace keldora::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLargeWrite = 64 * 1024;
// What one write call gets at most: the bytes written are counted between calls, so whoever
// waits for the output sees it move even when it is slow.
constexpr size_t kWriteSlice = 256 * 1024;
constexpr auto kGather = std::chrono::milliseconds(2);

std::string skipped_note(uint64_t lines) {
  return "\u2026 " + std::to_string(lines) + " lines skipped (this reader fell behind)";
}

}  // namespace

struct PrintingSink::State {
  State(LogFormat format_, Options options_)
      : options(std::move(options_)),
        format(std::move(format_)),
        skipped(format.services().size(), 0) {
    pending.reserve(options.max_pending_bytes + kLargeWrite);
  }

  // Each mutex_-guarded call below expects `mutex` held.
  void put(std::unique_lock<std::mutex>& lock, const FormatEvent& event);
  // A line of a service's output as it wrote it, as `put` puts a line event.
  void put_line(size_t service, bool is_stderr, std::string_view text);
  bool wait_for_room(std::unique_lock<std::mutex>& lock, const std::stop_token& stop);
  // An event of a paced producer: waits for room first when it is a line printed here.
  bool put_paced(std::unique_lock<std::mutex>& lock, std::string_view name,
                 std::string_view payload_json, const std::stop_token& stop);
  void note_skipped(size_t service);
  void note_all_skipped();
  void write_loop();
  void output_failed();

  const Options options;
  mutable std::mutex mutex;
  std::condition_variable work;      // the writer waits for text, close or abandon
  std::condition_variable_any room;  // paced producers wait for the writer
  LogFormat format;                  // guarded by mutex
  uint64_t format_changes = 0;       // guarded by mutex
  std::string pending;               // guarded by mutex
  std::vector<uint64_t> skipped;     // guarded by mutex: dropped lines per service, not noted yet
  std::optional<Clock::time_point> stall_started;  // guarded by mutex: a producer found no room
  bool behind = false;   // guarded by mutex: the stall budget ran out; printed lines are dropped
  bool writing = false;  // guarded by mutex: the writer holds text being written
  bool closing = false;  // guarded by mutex: no more events are taken
  bool failed = false;   // guarded by mutex
  std::atomic<bool> abandoned = false;  // set under mutex; the writer reads it between writes
  std::atomic<uint64_t> written = 0;
  std::mutex callbacks;        // held while on_output_failed runs
  bool callbacks_off = false;  // guarded by callbacks: after abandon()
};

void PrintingSink::State::note_skipped(size_t service) {
  format.append_note(pending, service, skipped_note(skipped[service]));
  skipped[service] = 0;
}

void PrintingSink::State::note_all_skipped() {
  for (size_t i = 0; i < skipped.size(); ++i) {
    if (skipped[i] > 0) note_skipped(i);
  }
}

void PrintingSink::State::put(std::unique_lock<std::mutex>& lock, const FormatEvent& event) {
  if (closing || event.kind == FormatEvent::Kind::kSkipped) return;
  if (!failed) {
    const size_t before = pending.size();
    // A service's gap is noted before anything else of it that is printed.
    if (skipped[event.service] > 0) note_skipped(event.service);
    format.append(pending, event);
    // The writer sleeps only on an empty buffer; once awake it gathers for a moment unless there
    // is already enough for a large write.
    if (before == 0 || (before < kLargeWrite && pending.size() >= kLargeWrite)) work.notify_one();
  }
  // Statuses are followed even once nothing is written any more.
  if (event.kind == FormatEvent::Kind::kStatus && options.on_status) {
    lock.unlock();
    options.on_status(event.change);
  }
}

void PrintingSink::State::put_line(size_t service, bool is_stderr, std::string_view text) {
  if (closing || failed) return;
  const size_t before = pending.size();
  if (skipped[service] > 0) note_skipped(service);
  format.append_text(pending, service, is_stderr, text);
  if (before == 0 || (before < kLargeWrite && pending.size() >= kLargeWrite)) work.notify_one();
}

bool PrintingSink::State::wait_for_room(std::unique_lock<std::mutex>& lock,
                                        const std::stop_token& stop) {
  const auto go_on = [this] {
    return pending.size() < options.max_pending_bytes || behind || closing || failed;
  };
  if (go_on()) return true;
  if (!stall_started) stall_started = Clock::now();
  // The wait registers a stop callback; most lines find room and skip it.
  if (room.wait_until(lock, stop, *stall_started + options.stall_budget, go_on)) return true;
  if (stop.stop_requested()) return false;
  behind = true;
  room.notify_all();
  return true;
}

void PrintingSink::State::output_failed() {
  {
    std::lock_guard lock(mutex);
    failed = true;
    pending.clear();
  }
  room.notify_all();
  std::lock_guard lock(callbacks);
  if (callbacks_off || !options.on_output_failed) return;
  try {
    options.on_output_failed();
  } catch (const std::exception& e) {
    log::warn("[Keldora][Cli] output failure handler: {}", e.what());
  }
}

void PrintingSink::State::write_loop() {
  std::string out;
  out.reserve(options.max_pending_bytes + kLargeWrite);
  for (;;) {
    {
      std::unique_lock lock(mutex);
      writing = false;
      room.notify_all();
      work.wait(lock, [this] { return !pending.empty() || closing || abandoned; });
      if (abandoned || pending.empty()) return;  // abandoned, or closing with everything out
      // One write per line would cost a wake-up and a system call per line; a short gather
      // bounds the calls while a person at a terminal sees no delay.
      work.wait_for(lock, kGather, [this] {
        return pending.size() >= kLargeWrite || closing || failed || abandoned;
      });
      if (abandoned) return;
      out.swap(pending);
      pending.clear();
      writing = true;
      // The buffer has room again: a reader that fell behind is caught up, with its gaps noted.
      stall_started.reset();
      if (behind) {
        behind = false;
        note_all_skipped();
      }
    }
    // Producers fill the other buffer meanwhile.
    room.notify_all();
    for (size_t at = 0; at < out.size() && !abandoned; at += kWriteSlice) {
      const std::string_view slice = std::string_view(out).substr(at, kWriteSlice);
      if (keldora::write_all(options.fd, slice) != 0) {
        output_failed();
        break;
      }
      written += slice.size();
    }
    out.clear();
  }
}

PrintingSink::PrintingSink(LogFormat format, Options options)
    : state_(std::make_shared<State>(std::move(format), std::move(options))) {
  writer_ = std::thread([state = state_] {
    try {
      state->write_loop();
    } catch (const std::exception& e) {
      log::error("[Keldora][Cli] the output writer ended: {}", e.what());
      std::lock_guard lock(state->mutex);
      state->failed = true;
      state->writing = false;
      state->room.notify_all();
    }
  });
}

PrintingSink::~PrintingSink() {
  close();
}

void PrintingSink::emit(std::string_view name, std::string payload_json) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.put(lock, s.format.read(name, payload_json));
}

bool PrintingSink::State::put_paced(std::unique_lock<std::mutex>& lock, std::string_view name,
                                    std::string_view payload_json, const std::stop_token& stop) {
  const FormatEvent event = format.read(name, payload_json);
  // Only the lines printed here wait; what is not printed costs nobody anything.
  if (event.kind == FormatEvent::Kind::kLog) {
    if (!wait_for_room(lock, stop)) return false;
    if (behind && !closing && !failed) {
      ++skipped[event.service];
      return true;
    }
  }
  put(lock, event);
  return true;
}

bool PrintingSink::emit_paced(std::string_view name, std::string payload_json,
                              std::stop_token stop) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  return s.put_paced(lock, name, payload_json, stop);
}

bool PrintingSink::emit_paced_batch(std::string_view name, std::span<std::string> payloads,
                                    std::stop_token stop) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  for (const std::string& payload : payloads) {
    if (!s.put_paced(lock, name, payload, stop)) return false;
  }
  return true;
}

bool PrintingSink::emit_log_lines(std::string_view, LogLines& lines, std::stop_token stop) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  const bool is_stderr = lines.stream == "stderr";
  std::optional<size_t> service;
  uint64_t format_of = 0;
  for (const std::string_view line : lines.lines) {
    if (!s.wait_for_room(lock, stop)) return false;
    // Looked up again only when the format changed (while waiting, the lock is let go).
    if (!service || format_of != s.format_changes) {
      service = s.format.find(lines.project_id, lines.service_id);
      format_of = s.format_changes;
      if (!service) return true;
    }
    if (s.behind && !s.closing && !s.failed) {
      ++s.skipped[*service];
      continue;
    }
    s.put_line(*service, is_stderr, line);
  }
  return true;
}

void PrintingSink::set_format(LogFormat format) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  s.note_all_skipped();
  s.format = std::move(format);
  ++s.format_changes;
  s.skipped.assign(s.format.services().size(), 0);
}

void PrintingSink::seal() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.closing && !s.failed) s.note_all_skipped();
    s.closing = true;
  }
  s.work.notify_all();
  s.room.notify_all();
}

void PrintingSink::close() {
  seal();
  if (writer_.joinable()) writer_.join();
}

void PrintingSink::abandon() {
  State& s = *state_;
  bool writing;
  {
    std::lock_guard lock(s.mutex);
    s.closing = true;
    s.abandoned = true;
    writing = s.writing;
  }
  {
    std::lock_guard lock(s.callbacks);
    s.callbacks_off = true;
  }
  s.work.notify_all();
  s.room.notify_all();
  if (!writer_.joinable()) return;
  // Not writing: the writer sees `abandoned` before it starts another write, and ends at once.
  if (writing) {
    writer_.detach();
  } else {
    writer_.join();
  }
}

bool PrintingSink::written_out() const {
  const State& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.failed || (s.pending.empty() && !s.writing);
}

uint64_t PrintingSink::written_bytes() const {
  return state_->written.load();
}

bool PrintingSink::output_failed() const {
  const State& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.failed;
}

}  // namespace keldora::cli
