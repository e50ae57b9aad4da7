#include "lib/write_all.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace keldora {
namespace {

// SIGPIPE blocked in this thread while a descriptor that is not a socket is written; the signal
// a failed write raised is taken before the old mask comes back.
class PipeSignalBlocked {
 public:
  PipeSignalBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~PipeSignalBlocked() {
    if (raised_) {
      const timespec now{};
      while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalBlocked(const PipeSignalBlocked&) = delete;
  PipeSignalBlocked& operator=(const PipeSignalBlocked&) = delete;

  void raised() { raised_ = true; }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool raised_ = false;
};

bool wait_for_room(int fd) {
  pollfd entry{.fd = fd, .events = POLLOUT, .revents = 0};
  for (;;) {
    if (::poll(&entry, 1, -1) >= 0) return true;  // an error shows in the next write
    if (errno != EINTR) return false;
  }
}

}  // namespace

int write_all(int fd, std::string_view data) {
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = -1;
    int error = 0;
    if (socket) {
      n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) error = errno;
      if (n < 0 && error == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      PipeSignalBlocked blocked;
      n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        error = errno;
        if (error == EPIPE) blocked.raised();
      }
    }
    if (n < 0) {
      if (error == EINTR) continue;
      if ((error == EAGAIN || error == EWOULDBLOCK) && wait_for_room(fd)) continue;
      return error;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace keldora
