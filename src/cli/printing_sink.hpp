#pragma once
// The event sink of `keldora up`: every event it prints goes, formatted by LogFormat, into one
// pending buffer, and a writer thread of its own empties that buffer into the output in large
// writes. Order is the order of `emit` calls (one lock), so the lines of one stream stay in the
// order the service wrote them, and no line is cut or merged.
//
// Pacing: `emit_paced` (a service's output reader, or the reader of an owner's socket) waits while
// the pending text is over its bound, so a slow terminal or a full pipe holds the service's output
// in its own pipe, as when the service writes to a terminal directly. Only lines this sink prints
// ever wait: other services' lines and statuses go straight on. And they wait for at most the
// stall budget: an output that has taken nothing for that long (a terminal stopped with Ctrl-S, a
// pager left alone) has fallen behind, and the printed lines that come meanwhile are dropped and
// counted per service; once the writer has taken the pending text, each service that lost lines
// gets one `name | … N lines skipped (this reader fell behind)` line where its gap is, and pacing
// starts again. `emit` (statuses, the runner's own lines) never waits and is never dropped. Once
// the output fails (the reader of a pipe went away) further text is discarded and nobody waits;
// `on_output_failed` tells the caller to wind down. A non-blocking output is waited on (poll), not
// taken for a failed one.
//
// Thread-safe: any thread may emit. `on_status` runs on the emitting thread, after the status line
// was queued, outside the lock; `on_output_failed` on the writer thread, never after `abandon`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
    int fd = 1;                          // not owned; must stay open while the writer runs
    size_t max_pending_bytes = 1 << 20;  // the bound paced producers wait for
    std::chrono::milliseconds stall_budget = kStallBudget;
    std::function<void(const StatusChange&)> on_status;
    std::function<void()> on_output_failed;  // once, on the writer thread
  };

  PrintingSink(LogFormat format, Options options);
  ~PrintingSink() override;  // close()
  PrintingSink(const PrintingSink&) = delete;
  PrintingSink& operator=(const PrintingSink&) = delete;

  void emit(std::string_view name, std::string payload_json) override;
  bool emit_paced(std::string_view name, std::string payload_json, std::stop_token stop) override;
  // Only reads the payloads.
  bool emit_paced_batch(std::string_view name, std::span<std::string> payloads,
                        std::stop_token stop) override;

  // Prints the lines' text; never asks for their payloads.
  bool emit_log_lines(std::string_view name, LogLines& lines, std::stop_token stop) override;

  // Replaces what is printed and how, for the events from now on.
  void set_format(LogFormat format);

  // Takes no more events; the writer goes on with what is queued (skip notes included).
  void seal();
  // Whether everything taken has been written out (or the output failed).
  [[nodiscard]] bool written_out() const;
  // Bytes written so far: whoever waits for `written_out` can tell a slow output from one that
  // takes nothing.
  [[nodiscard]] uint64_t written_bytes() const;
  [[nodiscard]] bool output_failed() const;

  // seal(), then waits until everything queued is written and the writer has ended.
  void close();
  // seal(), and gives up on what is not written yet: the writer ends as soon as its current
  // write returns, and nobody waits for that (a stopped terminal may never take it).
  void abandon();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the writer thread, which may outlive the sink
  std::thread writer_;
};

}  // namespace keldora::cli
