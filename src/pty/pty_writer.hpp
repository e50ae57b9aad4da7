#pragma once
// The input side of one session's terminal: one FIFO of bytes, so input reaches the shell in the
// order it was sent.
//
// `write` never blocks: it writes what the terminal takes at once and queues the rest behind
// whatever is already queued; the session's reader drains the queue when the terminal has room
// again (it polls the terminal for that). A program that stops reading its input therefore holds
// no caller's thread and holds up nothing else: its queue only grows, up to `kMaxPending` bytes,
// past which writes fail. Closing the session drops the queue.
//
// Closing also types a line feed and the terminal's end-of-file character: that ends a shell
// waiting at its prompt, which is how sessions are ended (never by signals). The writer then lets
// go of its descriptor of the terminal, so that once the reader lets go of its own the kernel
// can hang the terminal up.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/unique_fd.hpp"

namespace keldora::pty {

class PtyWriter {
 public:
  // Input queued for a program that does not read it, past which `write` fails: far more than
  // anyone pastes, and a bound on what a stuck session can hold.
  static constexpr size_t kMaxPending = size_t{1} << 20;

  // `master` must be non-blocking; the writer keeps its own duplicate of it.
  // Fails with "Failed to get PTY writer: " and the cause.
  [[nodiscard]] static std::expected<std::shared_ptr<PtyWriter>, std::string> for_master(
      int master);

  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // Thread-safe and never blocking. Fails with "Write error: " and the cause: the terminal
  // refused the bytes, the session is closed, or `kMaxPending` bytes already wait.
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);

  // For the session reader. `wake_fd` becomes readable when input is queued behind a full
  // terminal; `clear_wake` resets it. `has_pending` tells whether to wait for room in the
  // terminal, `drain` writes what the terminal takes now.
  [[nodiscard]] int wake_fd() const { return wake_.get(); }
  void clear_wake();
  [[nodiscard]] bool has_pending();
  void drain();

  // Readable, for good, once the session is closed.
  [[nodiscard]] int closed_signal() const { return closed_.get(); }

  // Thread-safe and idempotent: drops queued input, types end of input, releases the terminal
  // and raises the closed signal.
  void close();

 private:
  PtyWriter(UniqueFd fd, UniqueFd wake, UniqueFd closed);
  void send_end_of_input();  // mutex_ held

  std::mutex mutex_;
  UniqueFd fd_;                      // mutex_; invalid once closed
  std::deque<std::string> pending_;  // mutex_; the front may be partly written
  size_t front_written_ = 0;         // mutex_; bytes of the front already written
  size_t pending_bytes_ = 0;         // mutex_; unwritten bytes in `pending_`
  const UniqueFd wake_;              // eventfd
  const UniqueFd closed_;            // eventfd
};

}  // namespace keldora::pty
