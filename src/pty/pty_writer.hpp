#pragma once
// The input side of one session's terminal.
//
// Writes from concurrent callers are serialised by the writer's own mutex, so the bytes of one
// call reach the terminal whole and unmixed. A shell that does not read its input makes a write
// wait; closing the session ends such a wait, so a stuck session can hold up neither the other
// sessions nor shutdown. The writer owns the session's closed signal: an eventfd that becomes
// readable, for good, when the session is closed (the session reader polls a duplicate).
//
// Releasing the writer sends a line feed and the terminal's end-of-file character: that ends a
// shell waiting at its prompt, which is how sessions are ended (never by signals).
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/unique_fd.hpp"

namespace keldora::pty {

class PtyWriter {
 public:
  // `master` must be non-blocking; the writer keeps its own duplicate of it.
  // Fails with "Failed to get PTY writer: " and the cause.
  [[nodiscard]] static std::expected<std::unique_ptr<PtyWriter>, std::string> for_master(
      int master);

  ~PtyWriter();
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // Thread-safe. Fails with "Write error: " and the cause.
  [[nodiscard]] std::expected<void, std::string> write_all(std::string_view bytes);
  // Thread-safe; raises the closed signal, which makes every current and later `write_all` fail
  // instead of waiting.
  void signal_closed();
  [[nodiscard]] int closed_signal() const { return closed_.get(); }

 private:
  PtyWriter(UniqueFd fd, UniqueFd closed);
  void send_end_of_input();

  std::mutex write_mutex_;  // held for the whole of one write_all
  UniqueFd fd_;
  UniqueFd closed_;  // eventfd
};

}  // namespace keldora::pty
