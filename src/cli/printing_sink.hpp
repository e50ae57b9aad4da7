#pragma once
// The event sink of `keldora up`: every event it prints goes, formatted by LogFormat, into one
// pending buffer, and a writer thread of its own empties that buffer into the output in large
// writes. Order is the order of `emit` calls (one lock), so the lines of one stream stay in the
// order the service wrote them, and no line is dropped, cut or merged.
//
// Pacing: `emit_paced` (the runner's readers) waits while the pending text is over its bound, so a
// slow terminal or a full pipe holds the service's output in its own pipe, as when the service
// writes to a terminal directly; nothing else slows it. `emit` (statuses, the runner's own lines)
// never waits. Once the output fails (the reader of a pipe went away), further text is discarded
// and nobody waits any more; `output_failed` tells the caller to wind down.
//
// Thread-safe: any thread may emit. `on_status` runs on the emitting thread, after the status line
// was queued, outside the lock.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "cli/log_format.hpp"
#include "lib/event_sink.hpp"

namespace keldora::cli {

class PrintingSink final : public EventSink {
 public:
  struct Options {
    int fd = 1;                          // not owned; must stay open until close()
    size_t max_pending_bytes = 1 << 20;  // the bound paced producers wait for
    std::function<void(const StatusChange&)> on_status;
    std::function<void()> on_output_failed;  // once, on the writer thread
  };

  PrintingSink(LogFormat format, Options options);
  ~PrintingSink() override;  // close()
  PrintingSink(const PrintingSink&) = delete;
  PrintingSink& operator=(const PrintingSink&) = delete;

  void emit(std::string_view name, std::string payload_json) override;
  bool emit_paced(std::string_view name, std::string payload_json, std::stop_token stop) override;

  // Replaces what is printed and how, for the events from now on.
  void set_format(LogFormat format);

  // Writes out everything queued, then ends the writer thread. Events after it are dropped.
  void close();
  [[nodiscard]] bool output_failed() const;
  // For a caller that can only tell the end of the stream by its quiet: how many events have
  // been printed so far, and whether everything printed has been written out.
  [[nodiscard]] uint64_t printed_events() const;
  [[nodiscard]] bool written_out() const;

 private:
  void append(std::unique_lock<std::mutex>& lock, std::string_view name, std::string_view payload);
  void write_loop();

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_;      // the writer waits for text or close
  std::condition_variable_any room_;  // paced producers wait for the writer
  LogFormat format_;                  // guarded by mutex_
  std::string pending_;               // guarded by mutex_
  bool writing_ = false;              // guarded by mutex_: the writer holds text being written
  uint64_t printed_ = 0;              // guarded by mutex_
  bool closing_ = false;              // guarded by mutex_
  bool failed_ = false;               // guarded by mutex_
  std::thread writer_;
};

}  // namespace keldora::cli
