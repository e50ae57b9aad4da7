#pragma once
// The output history of every terminal session: what a terminal view repaints when it comes back.
// Not thread-safe; PtyManager keeps it behind its history lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace keldora::pty {

class BufferStore {
 public:
  // Bytes of history kept per session.
  static constexpr size_t kLimit = 100'000;

  // Starts an empty history for a new session.
  void add(const std::string& id);
  // Appends valid UTF-8 `text` to the session's history. Past the limit only the newest bytes
  // stay; the cut moves forward to the next character boundary, so a history never starts inside
  // a character and may hold a few bytes fewer than the limit. A session that has no history
  // (never added, or closed) gets none: what a shell prints after its session was closed must
  // not sit in memory for the rest of the application's life.
  // Returns where `text` starts in the session's output: the bytes the session printed before
  // it, counted from its start (0 for a session that has no history).
  uint64_t append(const std::string& id, std::string_view text);
  // A copy of the session's history; empty when nothing was written.
  [[nodiscard]] std::string get(const std::string& id) const;
  // The bytes the session has printed so far; its history ends there. A view that repaints from
  // the history skips output that starts before this offset, which the history already holds.
  [[nodiscard]] uint64_t written(const std::string& id) const;
  void remove(const std::string& id);
  void clear();

 private:
  // The history is `text.substr(start)`. Dropping old output only moves `start`; the dropped
  // bytes are erased once they are as many as the limit, so trimming costs O(1) per byte
  // instead of moving 100 KB on every 4 KB read.
  struct Entry {
    std::string text;
    size_t start = 0;
    uint64_t written = 0;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// The history store as PtyManager shares it with the session readers (each holds a counted
// reference): the store and the history lock that guards it.
struct SharedHistory {
  std::mutex mutex;
  BufferStore store;  // guarded by `mutex`
};

}  // namespace keldora::pty
