#include "db/log_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "db/database.hpp"
#include "lib/log.hpp"

namespace keldora::db {
namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool test_hooks_enabled() {
  const char* value = std::getenv("KELDORA_TEST_HOOKS");
  return value != nullptr && std::string_view(value) == "1";
}

std::optional<uint64_t> parse_count(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Text stored per transaction, at most (but one chunk).
constexpr size_t kSliceBytes = size_t{4} << 20;

// The queue's text held without growing; the writer swaps it with one as large.
constexpr size_t kQueueBytes = 2 * kSliceBytes;

// A segment file per sixteenth of the byte bound: what retention keeps on disk past the bound is
// then at most the part of one segment whose oldest lines went.
uint64_t segment_bytes(const LogRetention& retention) {
  return std::clamp<uint64_t>(retention.max_bytes / 16, uint64_t{64} << 10, uint64_t{8} << 20);
}

// A service over its bound by this much is pruned; less waits for later batches.
uint64_t slack(uint64_t bound, bool exact) {
  return exact ? 0 : bound / 8;
}

}  // namespace

LogWriter::Options LogWriter::options_from_environment() {
  Options options;
  if (!test_hooks_enabled()) return options;
  if (const char* retention = std::getenv("KELDORA_TEST_LOG_RETENTION")) {
    const std::string_view text(retention);
    const size_t colon = text.find(':');
    if (const auto lines = parse_count(text.substr(0, colon))) options.retention.max_lines = *lines;
    if (colon != std::string_view::npos) {
      if (const auto bytes = parse_count(text.substr(colon + 1))) {
        options.retention.max_bytes = *bytes;
      }
    }
  }
  if (const char* storage = std::getenv("KELDORA_TEST_LOG_STORAGE")) {
    options.store = std::string_view(storage) != "off";
  }
  return options;
}

LogWriter::LogWriter(Database& db, Options options) : db_(db), options_(options) {
  // The next seq is past every one the table holds or ever gave out.
  if (auto last = db_.last_log_seq()) next_seq_ = *last + 1;
}

LogWriter::~LogWriter() {
  close();
}

int64_t LogWriter::begin_run(std::string_view project_id, std::string_view service_id) {
  const int64_t stored = db_.last_log_run(project_id, service_id).value_or(0);
  std::lock_guard lock(mutex_);
  int64_t& last = runs_[ServiceKey(project_id, service_id)];
  last = std::max(last, stored) + 1;
  return last;
}

LogWriter::Stamp LogWriter::record(const std::shared_ptr<const LogSource>& source,
                                   std::span<const std::string_view> lines) {
  std::lock_guard lock(mutex_);
  // Under the lock, so that seq order and time order agree.
  const int64_t time_ms = now_ms();
  if (!options_.store || closing_) {
    const Stamp stamp{.first_seq = next_seq_, .time_ms = time_ms};
    next_seq_ += static_cast<int64_t>(lines.size());
    return stamp;
  }
  size_t bytes = 0;
  for (const std::string_view line : lines) bytes += line.size() + 1;
  const bool room = queue_.text.size() + bytes <= options_.max_pending_bytes;
  if (room && !dropped_.empty()) note_dropped_locked(time_ms);
  const Stamp stamp{.first_seq = next_seq_, .time_ms = time_ms};
  if (!room) {
    // Storage falls behind (a disk that stalls, a flood past what SQLite takes): the lines go
    // live but not into the table, counted for the note that stands in their place.
    Dropped& dropped = dropped_[ServiceKey(source->project_id, source->service_id)];
    dropped.source = source;
    dropped.lines += lines.size();
    next_seq_ += static_cast<int64_t>(lines.size());
    return stamp;
  }
  const bool was_empty = queue_.chunks.empty();
  queue_locked(source, time_ms, lines);
  if (!started_) start_thread_locked();
  if (was_empty || queue_.lines >= options_.batch_lines) wake_.notify_one();
  return stamp;
}

void LogWriter::queue_locked(const std::shared_ptr<const LogSource>& source, int64_t time_ms,
                             std::span<const std::string_view> lines) {
  if (lines.empty()) return;
  if (queue_.chunks.empty()) first_queued_ = std::chrono::steady_clock::now();
  if (queue_.sources.empty() || queue_.sources.back() != source) queue_.sources.push_back(source);
  const auto source_index = static_cast<uint32_t>(queue_.sources.size() - 1);
  Chunk* open = nullptr;  // the chunk lines are joined into
  for (const std::string_view line : lines) {
    const bool alone = line.find('\n') != std::string_view::npos;
    if (open == nullptr || alone) {
      queue_.chunks.push_back({.first_seq = next_seq_,
                               .time_ms = time_ms,
                               .source = source_index,
                               .count = 0,
                               .offset = queue_.text.size(),
                               .length = 0});
      open = &queue_.chunks.back();
    } else {
      queue_.text.push_back('\n');
    }
    queue_.text.append(line);
    ++open->count;
    open->length = queue_.text.size() - open->offset;
    ++next_seq_;
    ++queue_.lines;
    ++recorded_;
    if (alone) open = nullptr;
  }
}

void LogWriter::note_dropped_locked(int64_t time_ms) {
  for (auto& [key, dropped] : dropped_) {
    auto note = std::make_shared<LogSource>(LogSource{.project_id = dropped.source->project_id,
                                                      .service_id = dropped.source->service_id,
                                                      .run = dropped.source->run,
                                                      .stream = "system"});
    const std::string text = fmt::format("\u2026 {} lines not stored", dropped.lines);
    const std::array<std::string_view, 1> line{text};
    queue_locked(note, time_ms, line);
  }
  dropped_.clear();
  if (!started_) start_thread_locked();
}

void LogWriter::start_thread_locked() {
  started_ = true;
  // Room for what the writer takes in one go under a burst, so the readers that queue lines do
  // not copy the queue over as it grows (pages are only used once written to).
  queue_.text.reserve(kQueueBytes);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // Without a writer nothing is stored; the live lines still go out.
    log::error("[Keldora][Runner] Cannot start the log writer: {}", e.what());
    closing_ = true;
    queue_.clear();
  }
}

void LogWriter::run() {
  Queue batch;
  batch.text.reserve(kQueueBytes);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !queue_.chunks.empty(); });
    if (queue_.chunks.empty()) break;  // closing, nothing left
    // Gather for the interval unless enough lines wait or someone waits for them.
    wake_.wait_until(lock, first_queued_ + options_.interval, [&] {
      return closing_ || flushes_wanted_ > 0 || queue_.lines >= options_.batch_lines;
    });
    std::swap(batch, queue_);
    const uint64_t upto = recorded_;
    lock.unlock();
    try {
      write(batch);
    } catch (const std::exception& e) {
      log::error("[Keldora][Runner] The log writer failed: {}", e.what());
    }
    batch.clear();  // keeps the capacity for the next swap
    lock.lock();
    stored_ = upto;
    written_.notify_all();
  }
}

void LogWriter::write(Queue& batch) {
  // In slices, each its own transaction and followed by pruning, so that a burst the writer took
  // whole grows neither the file nor the write-ahead log much past the retention.
  size_t begin = 0;
  while (begin < batch.chunks.size()) {
    size_t end = begin;
    size_t bytes = 0;
    while (end < batch.chunks.size() && (end == begin || bytes < kSliceBytes)) {
      bytes += batch.chunks[end++].length;
    }
    write_slice(batch, begin, end);
    prune(false);
    begin = end;
  }
}

void LogWriter::write_slice(const Queue& batch, size_t begin, size_t end) {
  std::vector<PendingLogChunk> chunks;
  chunks.reserve(end - begin);
  size_t lines = 0;
  for (size_t i = begin; i < end; ++i) {
    const Chunk& c = batch.chunks[i];
    chunks.push_back({.first_seq = c.first_seq,
                      .time_ms = c.time_ms,
                      .source = batch.sources[c.source].get(),
                      .count = c.count,
                      .text = std::string_view(batch.text).substr(c.offset, c.length)});
    lines += c.count;
  }
  auto gone = db_.append_log_chunks(chunks, segment_bytes(options_.retention));
  if (!gone) {
    log::error("[Keldora][Runner] Storing {} log lines failed: {}", lines, gone.error().display());
    return;
  }
  // What each service gained, for its retention.
  std::vector<LogTally> per_source(batch.sources.size());
  for (size_t i = begin; i < end; ++i) {
    const Chunk& c = batch.chunks[i];
    per_source[c.source].lines += c.count;
    per_source[c.source].bytes += c.length;
  }
  std::map<ServiceKey, LogTally> gained;
  for (size_t i = 0; i < batch.sources.size(); ++i) {
    const LogSource& source = *batch.sources[i];
    LogTally& tally = gained[ServiceKey(source.project_id, source.service_id)];
    tally.lines += per_source[i].lines;
    tally.bytes += per_source[i].bytes;
  }
  for (const LogSource* source : *gone) {
    const ServiceKey key(source->project_id, source->service_id);
    gained.erase(key);
    tallies_.erase(key);
  }
  for (const auto& [key, tally] : gained) {
    const auto known = tallies_.find(key);
    if (known == tallies_.end()) {
      // First lines of this service since the writer started: what the table holds, batch
      // included.
      if (auto stored = db_.log_tally(key.first, key.second)) tallies_[key] = *stored;
    } else {
      known->second.lines += tally.lines;
      known->second.bytes += tally.bytes;
    }
  }
}

void LogWriter::prune(bool exact) {
  const LogRetention& bound = options_.retention;
  for (auto it = tallies_.begin(); it != tallies_.end();) {
    const LogTally tally = it->second;
    if (tally.lines <= bound.max_lines + slack(bound.max_lines, exact) &&
        tally.bytes <= bound.max_bytes + slack(bound.max_bytes, exact)) {
      ++it;
      continue;
    }
    auto pruned = db_.prune_logs(it->first.first, it->first.second, tally, bound);
    if (!pruned) {
      log::warn("[Keldora][Runner] Pruning the stored lines of {}::{} failed: {}", it->first.first,
                it->first.second, pruned.error().display());
      it = tallies_.erase(it);  // read afresh with the next lines
      continue;
    }
    it->second = *pruned;
    ++it;
  }
}

void LogWriter::flush() {
  std::unique_lock lock(mutex_);
  const uint64_t target = recorded_;
  if (stored_ >= target || !started_ || closed_) return;
  ++flushes_wanted_;
  wake_.notify_all();
  written_.wait(lock, [&] { return stored_ >= target || closed_; });
  --flushes_wanted_;
}

void LogWriter::close() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (!closing_ && !dropped_.empty() && options_.store) note_dropped_locked(now_ms());
    closing_ = true;
    wake_.notify_all();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
  try {
    prune(true);
  } catch (const std::exception& e) {
    log::error("[Keldora][Runner] Pruning stored lines failed: {}", e.what());
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  written_.notify_all();
}

}  // namespace keldora::db
