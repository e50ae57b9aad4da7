#include "runner/captured_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/deadline.hpp"

namespace keldora::runner {
namespace {

using Clock = std::chrono::steady_clock;

// The wake-up descriptors of the runs in flight. Never destroyed: a pool thread still finishing
// a run while the process exits must find it intact.
struct Registry {
  std::mutex mutex;          // guards both fields
  std::vector<int> wakeups;  // one eventfd per run in flight
  int closed = 0;            // close_captured_runs calls not yet reopened
};

Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

void wake(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// A run's place in the registry, from before the spawn until after the reap.
class InFlight {
 public:
  static std::expected<InFlight, int> enter() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return std::unexpected(errno);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.closed > 0) return std::unexpected(ECANCELED);
    r.wakeups.push_back(fd.get());
    return InFlight(std::move(fd));
  }
  InFlight(InFlight&& other) noexcept = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (!fd_) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.wakeups, fd_.get());
  }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  explicit InFlight(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// One output: the newest `max` bytes of it. The buffer may run a quarter over before the oldest
// bytes go, so that dropping costs a few moves per byte, not one per read.
struct Capture {
  UniqueFd fd;
  std::string data;
  size_t cut = 0;

  void append(const char* bytes, size_t n, size_t max) {
    data.append(bytes, n);
    if (data.size() > max + max / 4) trim(max);
  }
  void trim(size_t max) {
    if (data.size() <= max) return;
    const size_t drop = data.size() - max;
    data.erase(0, drop);
    cut += drop;
  }
};

// Reads both outputs until both are at end of file, escalating at the deadline or on a wake-up:
// SIGTERM to the group, SIGKILL after the grace, and a last moment to collect what is left in the
// pipes. A descendant that left the group may keep a pipe open: once the group is killed, reading
// stops regardless. Returns why it stopped.
RunEnding read_both(pid_t group, Capture& out, Capture& err, int wakeup,
                    const CaptureLimits& limits) {
  enum class Phase { kRunning, kTerminating, kKilled } phase = Phase::kRunning;
  RunEnding ending = RunEnding::kExited;
  Clock::time_point next = Clock::now() + limits.deadline;
  char buffer[65536];
  while (out.fd || err.fd) {
    pollfd fds[3];
    Capture* owners[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    for (Capture* c : {&out, &err}) {
      if (!c->fd) continue;
      fds[count] = {c->fd.get(), POLLIN, 0};
      owners[count++] = c;
    }
    if (phase == Phase::kRunning) fds[count++] = {wakeup, POLLIN, 0};
    const int ready = ::poll(fds, count, milliseconds_until(next));
    if (ready < 0 && errno != EINTR) break;  // cannot wait: end the group below
    bool woken = false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == nullptr) {
        woken = true;
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        owners[i]->append(buffer, static_cast<size_t>(n), limits.max_bytes);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->fd.reset();  // end of output (or an unreadable pipe: nothing more will come)
      }
    }
    if (!woken && Clock::now() < next) continue;
    switch (phase) {
      case Phase::kRunning:
        ending = woken ? RunEnding::kCancelled : RunEnding::kDeadline;
        ::kill(-group, SIGTERM);
        phase = Phase::kTerminating;
        next = Clock::now() + limits.grace;
        break;
      case Phase::kTerminating:
        ::kill(-group, SIGKILL);
        phase = Phase::kKilled;
        next = Clock::now() + std::chrono::milliseconds(200);
        break;
      case Phase::kKilled:
        return ending;
    }
  }
  if (out.fd || err.fd) ::kill(-group, SIGKILL);  // poll failed: never reap a running group
  return ending;
}

}  // namespace

std::expected<CapturedRun, int> run_captured(SpawnOptions options, const CaptureLimits& limits) {
  auto in_flight = InFlight::enter();
  if (!in_flight) return std::unexpected(in_flight.error());
  // A group of its own, so that the deadline and shutdown reach everything the command started.
  options.new_process_group = true;
  auto spawned = spawn_process(std::move(options));
  if (!spawned) return std::unexpected(spawned.error());
  Capture out{.fd = std::move(spawned->out), .data = {}, .cut = 0};
  Capture err{.fd = std::move(spawned->err), .data = {}, .cut = 0};
  CapturedRun run;
  run.ending = read_both(spawned->pid, out, err, in_flight->fd(), limits);
  out.fd.reset();  // a child still writing now gets a broken pipe instead of blocking
  err.fd.reset();
  out.trim(limits.max_bytes);
  err.trim(limits.max_bytes);
  run.out = std::move(out.data);
  run.err = std::move(err.data);
  run.out_cut = out.cut;
  run.err_cut = err.cut;
  run.status = reap(spawned->pid);
  return run;
}

void close_captured_runs() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.closed;
  for (const int fd : r.wakeups) wake(fd);
}

void reopen_captured_runs() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.closed > 0) --r.closed;
}

}  // namespace keldora::runner
