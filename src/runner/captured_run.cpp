#include "runner/captured_run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace keldora::runner {
namespace {

// Returns once both pipes are at end of file (or unreadable), and closes them: a child still
// writing then gets a broken pipe instead of blocking while we wait for it.
void read_both(UniqueFd out_fd, std::string& out, UniqueFd err_fd, std::string& err) {
  char buffer[16384];
  while (out_fd || err_fd) {
    pollfd fds[2];
    nfds_t count = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out_fd) {
      fds[count] = {out_fd.get(), POLLIN, 0};
      owners[count] = &out_fd;
      sinks[count++] = &out;
    }
    if (err_fd) {
      fds[count] = {err_fd.get(), POLLIN, 0};
      owners[count] = &err_fd;
      sinks[count++] = &err;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();  // end of output (or an unreadable pipe: nothing more will come)
      }
    }
  }
}

}  // namespace

std::expected<CapturedRun, int> run_captured(SpawnOptions options) {
  auto spawned = spawn_process(std::move(options));
  if (!spawned) return std::unexpected(spawned.error());
  CapturedRun run;
  read_both(std::move(spawned->out), run.out, std::move(spawned->err), run.err);
  run.status = reap(spawned->pid);
  return run;
}

}  // namespace keldora::runner
