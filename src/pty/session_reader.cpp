#include "pty/session_reader.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "lib/child_wait.hpp"
#include "lib/deadline.hpp"
#include "lib/errno_text.hpp"
#include "lib/json.hpp"
#include "lib/log.hpp"
#include "pty/utf8_stream.hpp"

namespace keldora::pty {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 4096;

void publish(ReaderJob& job, const std::string& text) {
  if (text.empty()) return;
  uint64_t offset = 0;
  {
    std::lock_guard lock(job.history->mutex);
    offset = job.history->store.append(job.id, text);
  }
  std::string payload = "{\"sessionId\":";
  append_json_string(payload, job.id);
  payload += ",\"data\":";
  append_json_string(payload, text);
  // Where this output starts among all the session printed: it may reach a view after the reply
  // of `pty_get_buffer` whose history already holds it.
  payload += ",\"offset\":";
  payload += std::to_string(offset);
  payload += '}';
  try {
    // Blocks while the page is behind; false once the session is closed, and then what a
    // closed session prints has no reader anyway.
    (void)job.events.emit_paced("pty-output", std::move(payload), job.closed);
  } catch (const std::exception& e) {
    log::warn("[Keldora][PTY] Failed to emit output: {}", e.what());
  }
}

// The end of reading, whatever caused it.
void finish(ReaderJob& job, Utf8Stream& decoder) {
  publish(job, decoder.finish());
  std::string payload = "{\"sessionId\":";
  append_json_string(payload, job.id);
  payload += ",\"exitCode\":null}";
  try {
    job.events.emit("pty-exit", std::move(payload));
  } catch (...) {
  }
  // Our duplicate must not keep the terminal alive for programs the shell left behind.
  job.reader.reset();
}

// Whether the shell ended within `limit`, through its pidfd (or by polling without one); reaps
// nothing.
bool ends_within(const ReaderJob& job, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (job.pidfd) {
      pollfd fd = {job.pidfd.get(), POLLIN, 0};
      const int ready = ::poll(&fd, 1, milliseconds_until(deadline));
      if (ready >= 0) return ready > 0;
      if (errno != EINTR) return false;
    } else {
      siginfo_t info = {};
      if (::waitid(P_PID, static_cast<id_t>(job.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == job.pid) {
        return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// The manager is going away and nobody else will reap the shell. Our descriptor is the last one
// of the terminal (the session was closed first), so releasing it hangs the terminal up, which
// ends a shell as a closed terminal window does. A shell that ignores that too is killed after
// `kStopReapWait`: a shell left unreaped would stay a zombie for the rest of the process.
void reap_at_stop(ReaderJob& job) {
  job.reader.reset();
  if (!ends_within(job, kStopReapWait)) {
    log::warn("[Keldora][PTY] Session {}: the shell outlived its terminal; killing it", job.id);
    ::kill(job.pid, SIGKILL);  // not reaped yet, so the pid is still the shell's
  }
  (void)wait_for_child(job.pid);
}

}  // namespace

void run_session_reader(ReaderJob job) {
  Utf8Stream decoder;
  char buffer[kReadSize];
  bool ended = false;
  bool reaped = false;
  std::optional<Clock::time_point> hang_up_at;
  while (!ended || !reaped) {
    if (ended && !job.pidfd) {
      (void)wait_for_child(job.pid);
      return;
    }
    const bool sending = !ended && job.input->has_pending();
    pollfd fds[5] = {
        {ended ? -1 : job.reader.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0},
        {reaped ? -1 : job.pidfd.get(), POLLIN, 0},
        {job.stop_fd, POLLIN, 0},
        {ended || hang_up_at ? -1 : job.input->closed_signal(), POLLIN, 0},
        {ended ? -1 : job.input->wake_fd(), POLLIN, 0}};
    const int timeout = hang_up_at && !ended ? milliseconds_until(*hang_up_at) : -1;
    if (::poll(fds, 5, timeout) < 0) {
      if (errno == EINTR) continue;
      // Cannot wait any more (out of memory): end the session as a read error would. Reaping
      // here could block for as long as the shell lives, so an unreaped shell stays a zombie.
      log::error("[Keldora][PTY] Read error for session {}: {}", job.id, errno_text(errno));
      if (!ended) finish(job, decoder);
      return;
    }
    if (fds[2].revents != 0) {
      if (!reaped) reap_at_stop(job);
      return;
    }
    if (fds[3].revents != 0) hang_up_at = Clock::now() + kHangUpDelay;
    if (fds[1].revents != 0) {
      // The shell has ended; what its children still write is read until end of input.
      (void)wait_for_child(job.pid);
      reaped = true;
    }
    if (!ended && hang_up_at && Clock::now() >= *hang_up_at) {
      log::info("[Keldora][PTY] Session {} hung up", job.id);
      finish(job, decoder);
      ended = true;
      continue;
    }
    if (fds[4].revents != 0) job.input->clear_wake();
    if ((fds[0].revents & POLLOUT) != 0) job.input->drain();
    if ((fds[0].revents & ~POLLOUT) == 0) continue;
    const ssize_t n = ::read(job.reader.get(), buffer, sizeof buffer);
    if (n > 0) {
      publish(job, decoder.feed(std::string_view(buffer, static_cast<size_t>(n))));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Linux reports a terminal whose other side is gone as EIO: that is end of input too.
    if (n == 0 || errno == EIO) {
      log::info("[Keldora][PTY] Session {} EOF", job.id);
    } else {
      log::error("[Keldora][PTY] Read error for session {}: {}", job.id, errno_text(errno));
    }
    finish(job, decoder);
    ended = true;
  }
}

}  // namespace keldora::pty
