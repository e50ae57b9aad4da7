#include "pty/pty_writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace keldora::pty {

std::expected<std::unique_ptr<PtyWriter>, std::string> PtyWriter::for_master(int master) {
  const auto failure = [](int error) {
    return std::unexpected("Failed to get PTY writer: " + errno_text(error));
  };
  UniqueFd fd(::fcntl(master, F_DUPFD_CLOEXEC, 3));
  if (!fd) return failure(errno);
  UniqueFd closed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!closed) return failure(errno);
  return std::unique_ptr<PtyWriter>(new PtyWriter(std::move(fd), std::move(closed)));
}

PtyWriter::PtyWriter(UniqueFd fd, UniqueFd closed)
    : fd_(std::move(fd)), closed_(std::move(closed)) {}

PtyWriter::~PtyWriter() {
  send_end_of_input();
}

std::expected<void, std::string> PtyWriter::write_all(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  const auto failure = [](std::string_view cause) {
    return std::unexpected("Write error: " + std::string(cause));
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return failure(errno_text(errno));
    // The terminal's input queue is full: wait until the shell reads or the session closes.
    pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {closed_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return failure(errno_text(errno));
    if (fds[1].revents != 0) return failure("the session was closed");
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (fds[0].revents & POLLOUT) == 0) {
      return failure(errno_text(EIO));
    }
  }
  return {};
}

void PtyWriter::signal_closed() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(closed_.get(), &one, sizeof one);
}

void PtyWriter::send_end_of_input() {
  termios settings{};
  if (::tcgetattr(fd_.get(), &settings) != 0) return;
  const cc_t eof = settings.c_cc[VEOF];
  if (eof == _POSIX_VDISABLE) return;
  const char bytes[2] = {'\n', static_cast<char>(eof)};
  // Best effort and never blocking (the descriptor is non-blocking): a shell whose input queue
  // is full runs on like any program that ignores end of input.
  ssize_t n;
  do {
    n = ::write(fd_.get(), bytes, sizeof bytes);
  } while (n < 0 && errno == EINTR);
}

}  // namespace keldora::pty
