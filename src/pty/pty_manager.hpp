#pragma once
// Terminal sessions: login shells on pseudo-terminals, their output pushed as `pty-output` /
// `pty-exit` events and kept in a bounded history that outlives the page's terminal views.
//
// Locks: the session table lock, then the history lock — always in that order (close, close
// all); no path takes the history lock and then the table lock. Each session has a reader thread
// that takes only the history lock. Input to one session goes through one queue, in the order
// written; writing never blocks, so a shell that stops reading its input holds up nothing else.
//
// Sessions are ended by releasing their terminal (the shell sees end of input), never by
// signals; a session whose shell has ended stays in the table until it is closed. All methods
// are thread-safe. The destructor ends every session, has every reader reap its shell (killing
// one that outlives its terminal by a second) and joins them, so the EventSink must outlive the
// manager.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/event_sink.hpp"
#include "lib/unique_fd.hpp"
#include "pty/buffer_store.hpp"
#include "pty/pty_session.hpp"

namespace keldora::pty {

struct SpawnOptions {
  // Chosen by the caller, so that it can ask for the session's output before the first byte of
  // it exists; otherwise a new UUID.
  std::optional<std::string> id;
  std::optional<std::string> directory;
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// A session's history and where it ends among all the session printed (its `offset` scale).
struct PtyBuffer {
  std::string text;
  uint64_t end = 0;
};

struct PtySessionInfo {
  std::string session_id;
  std::string directory;
  uint64_t created_at = 0;
};

class PtyManager {
 public:
  explicit PtyManager(EventSink& events);
  ~PtyManager();
  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;

  // Starts a login shell (SHELL, else "/bin/zsh", with "-l") and returns the new session id.
  // Blocks while the terminal opens and the shell starts: call it from a pool thread. Output,
  // even the exit event, may be emitted before this returns.
  [[nodiscard]] std::expected<std::string, std::string> spawn(const SpawnOptions& options);
  // Unknown ids fail with "Session <id> not found". Never blocks: what the terminal cannot take
  // yet is queued behind earlier input (see PtyWriter for the bound).
  [[nodiscard]] std::expected<void, std::string> write(const std::string& id,
                                                       std::string_view data);
  [[nodiscard]] std::expected<void, std::string> resize(const std::string& id, uint16_t cols,
                                                        uint16_t rows);
  [[nodiscard]] std::expected<void, std::string> close(const std::string& id);
  [[nodiscard]] std::expected<PtyBuffer, std::string> get_buffer(const std::string& id);
  [[nodiscard]] bool has_session(const std::string& id);
  [[nodiscard]] std::vector<PtySessionInfo> list_sessions();
  // The shutdown rule: ends every session and empties the history. Never blocks on a session:
  // queued input is dropped and readers held back by the sink are released.
  void close_all();

 private:
  struct Reader {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void join_finished_readers();

  EventSink& events_;
  UniqueFd stop_readers_;  // eventfd, signalled by the destructor

  std::mutex table_mutex_;  // the session table lock
  std::map<std::string, std::shared_ptr<PtySession>, std::less<>> sessions_;  // table_mutex_
  std::vector<Reader> readers_;                                               // table_mutex_

  // Readers hold their own references; the lock inside is the history lock.
  const std::shared_ptr<SharedHistory> history_;
};

}  // namespace keldora::pty
