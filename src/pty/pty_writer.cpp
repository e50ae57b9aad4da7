/*
 * Sends input to a terminal without blocking and keeps what does not fit in a queue. A write goes
 * straight to the terminal only while the queue is empty; the rest is queued and an eventfd wakes
 * the session's reader, which then polls for room and calls `drain`. One mutex guards the
 * descriptor, the queue and its counters, so callers, the reader and `close` can run on different
 * threads.
 */
#include "pty/pty_writer.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/errno_text.hpp"
#include "lib/log.hpp"

namespace keldora::pty {
namespace {

std::unexpected<std::string> write_error(std::string_view cause) {
  return std::unexpected("Write error: " + std::string(cause));
}

void raise(int eventfd) {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(eventfd, &one, sizeof one);
}

// Writes what the terminal takes now. The count written, or -1 with errno set on a failure other
// than a full terminal.
ssize_t write_now(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      break;
    } else {
      // A zero return leaves errno stale, and callers build their message from it.
      if (n == 0) errno = EIO;
      return -1;
    }
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::expected<std::shared_ptr<PtyWriter>, std::string> PtyWriter::for_master(int master) {
  const auto failure = [](int error) {
    return std::unexpected("Failed to get PTY writer: " + errno_text(error));
  };
  // The duplicate shares the master's open file description, and with it the non-blocking flag
  // that `write_now` relies on.
  UniqueFd fd(::fcntl(master, F_DUPFD_CLOEXEC, 3));
  if (!fd) return failure(errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return failure(errno);
  UniqueFd closed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!closed) return failure(errno);
  return std::shared_ptr<PtyWriter>(
      new PtyWriter(std::move(fd), std::move(wake), std::move(closed)));
}

PtyWriter::PtyWriter(UniqueFd fd, UniqueFd wake, UniqueFd closed)
    : fd_(std::move(fd)), wake_(std::move(wake)), closed_(std::move(closed)) {}

std::expected<void, std::string> PtyWriter::write(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!fd_) return write_error("the session was closed");
  // Subtracting cannot wrap, since the queue never exceeds the limit. With 1,048,000 bytes
  // waiting, 576 more fit and 577 are refused whole.
  if (bytes.size() > kMaxPending - pending_bytes_) {
    return write_error("the program in the terminal is not reading its input (" +
                       std::to_string(pending_bytes_) + " bytes are waiting)");
  }
  // Writing directly past a non-empty queue would let new bytes overtake older ones.
  if (pending_.empty()) {
    const ssize_t n = write_now(fd_.get(), bytes);
    if (n < 0) return write_error(errno_text(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
    if (bytes.empty()) return {};
    // Raised before the bytes are queued, but the reader's `has_pending` needs the mutex held
    // here, so it sees them.
    raise(wake_.get());
  }
  pending_.emplace_back(bytes);
  pending_bytes_ += bytes.size();
  return {};
}

void PtyWriter::clear_wake() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
}

bool PtyWriter::has_pending() {
  std::lock_guard lock(mutex_);
  return !pending_.empty();
}

void PtyWriter::drain() {
  std::lock_guard lock(mutex_);
  while (!pending_.empty()) {
    const std::string_view front = std::string_view(pending_.front()).substr(front_written_);
    const ssize_t n = write_now(fd_.get(), front);
    if (n < 0) {
      // Nobody waits for a reply any more: the input is lost, as typing into a dead terminal.
      log::warn("[Keldora][PTY] Dropped {} bytes of input: {}", pending_bytes_, errno_text(errno));
      pending_.clear();
      pending_bytes_ = 0;
      front_written_ = 0;
      return;
    }
    pending_bytes_ -= static_cast<size_t>(n);
    // If 4 of 10 bytes are taken, the next call resumes at byte 4.
    if (static_cast<size_t>(n) < front.size()) {
      front_written_ += static_cast<size_t>(n);
      return;
    }
    pending_.pop_front();
    front_written_ = 0;
  }
}

void PtyWriter::close() {
  std::lock_guard lock(mutex_);
  if (!fd_) return;
  // An empty queue also keeps a later `drain` from using the released descriptor.
  pending_.clear();
  pending_bytes_ = 0;
  front_written_ = 0;
  send_end_of_input();
  fd_.reset();
  raise(closed_.get());
}

void PtyWriter::send_end_of_input() {
  termios settings{};
  if (::tcgetattr(fd_.get(), &settings) != 0) return;
  const cc_t eof = settings.c_cc[VEOF];
  if (eof == _POSIX_VDISABLE) return;
  // The line feed completes a half-typed line: in canonical mode the end-of-file character means
  // end of input only at the start of a line.
  const char bytes[2] = {'\n', static_cast<char>(eof)};
  // Best effort and never blocking (the descriptor is non-blocking): a shell whose input queue
  // is full runs on like any program that ignores end of input, until the hang-up.
  ssize_t n;
  do {
    n = ::write(fd_.get(), bytes, sizeof bytes);
  } while (n < 0 && errno == EINTR);
}

}  // namespace keldora::pty
