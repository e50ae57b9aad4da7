#include "runner/captured_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/deadline.hpp"
#include "lib/child_wait.hpp"

namespace keldora::runner {
namespace {

using Clock = std::chrono::steady_clock;

// The wake-up descriptors of the runs in flight. Never destroyed: a pool thread still finishing
// a run while the process exits must find it intact.
struct Registry {
  std::mutex mutex;                  // guards every field
  std::vector<int> wakeups;          // one eventfd per run in flight that shutdown ends
  int closed = 0;                    // close_captured_runs calls not yet reopened
  int finishing = 0;                 // FinishingWork held
  std::condition_variable finished;  // `finishing` went to 0
};

Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

void wake(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// A run's place in the registry, from before the spawn until after the reap. A run left to
// finish at shutdown has no place: nothing wakes it, and it may start while runs are closed.
class InFlight {
 public:
  static std::expected<InFlight, int> enter(OnClose on_close) {
    if (on_close == OnClose::kFinish) return InFlight(UniqueFd());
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
  [[nodiscard]] int fd() const { return fd_.get(); }  // -1 when nothing wakes the run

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

// The group's leader, watched through its pidfd (when the kernel gives one) so that the deadline
// and a wake-up still count once both outputs are closed.
struct Leader {
  pid_t pid = -1;
  UniqueFd pidfd;
  bool exited = false;

  [[nodiscard]] bool watched() const { return pidfd.valid() && !exited; }
};

// Reads both outputs until both are at end of file and the leader has exited, escalating at the
// deadline or on a wake-up: SIGTERM to the group, SIGKILL after the grace (at once when the
// leader has gone by then: what is left of the group only holds the run up), and a last moment
// to collect what is left in the pipes. A descendant that left the group may keep a pipe open:
// once the group is killed, reading stops regardless. Returns why it stopped.
RunEnding watch(Leader& leader, Capture& out, Capture& err, int wakeup,
                const CaptureLimits& limits) {
  const pid_t group = leader.pid;
  enum class Phase { kRunning, kTerminating, kKilled } phase = Phase::kRunning;
  RunEnding ending = RunEnding::kExited;
  Clock::time_point next = Clock::now() + limits.deadline;
  char buffer[65536];
  const auto kill_group = [&] {
    ::kill(-group, SIGKILL);
    phase = Phase::kKilled;
    next = Clock::now() + std::chrono::milliseconds(200);
  };
  while (out.fd || err.fd || leader.watched()) {
    pollfd fds[4];
    Capture* owners[4] = {nullptr, nullptr, nullptr, nullptr};
    nfds_t count = 0;
    for (Capture* c : {&out, &err}) {
      if (!c->fd) continue;
      fds[count] = {c->fd.get(), POLLIN, 0};
      owners[count++] = c;
    }
    const nfds_t leader_slot = leader.watched() ? count : 4;
    if (leader.watched()) fds[count++] = {leader.pidfd.get(), POLLIN, 0};
    const nfds_t wakeup_slot = phase == Phase::kRunning && wakeup >= 0 ? count : 4;
    if (wakeup_slot != 4) fds[count++] = {wakeup, POLLIN, 0};
    const int ready = ::poll(fds, count, milliseconds_until(next));
    if (ready < 0 && errno != EINTR) {
      ::kill(-group, SIGKILL);  // cannot wait: never reap a running group
      return phase == Phase::kRunning ? RunEnding::kCancelled : ending;
    }
    bool woken = false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (i == leader_slot) {
        leader.exited = true;  // a zombie until the reap: the group id stays ours
      } else if (i == wakeup_slot) {
        woken = true;
      } else {
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          owners[i]->append(buffer, static_cast<size_t>(n), limits.max_bytes);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          owners[i]->fd.reset();  // end of output (or an unreadable pipe: nothing more will come)
        }
      }
    }
    if (phase == Phase::kTerminating && leader.exited) {
      kill_group();
      continue;
    }
    if (!woken && Clock::now() < next) continue;
    switch (phase) {
      case Phase::kRunning:
        ending = woken ? RunEnding::kCancelled : RunEnding::kDeadline;
        ::kill(-group, SIGTERM);
        phase = Phase::kTerminating;
        next = Clock::now() + limits.grace;
        if (leader.exited) kill_group();
        break;
      case Phase::kTerminating:
        kill_group();
        break;
      case Phase::kKilled:
        return ending;
    }
  }
  return ending;
}

}  // namespace

std::expected<CapturedRun, int> run_captured(SpawnOptions options, const CaptureLimits& limits) {
  auto in_flight = InFlight::enter(limits.on_close);
  if (!in_flight) return std::unexpected(in_flight.error());
  // A group of its own, so that the deadline and shutdown reach everything the command started.
  options.new_process_group = true;
  auto spawned = spawn_process(std::move(options));
  if (!spawned) return std::unexpected(spawned.error());
  // Without a pidfd (an old kernel) the run ends with its outputs, as the leader's end cannot be
  // waited for together with them.
  Leader leader{.pid = spawned->pid, .pidfd = open_pidfd(spawned->pid), .exited = false};
  Capture out{.fd = std::move(spawned->out), .data = {}, .cut = 0};
  Capture err{.fd = std::move(spawned->err), .data = {}, .cut = 0};
  CapturedRun run;
  run.ending = watch(leader, out, err, in_flight->fd(), limits);
  out.fd.reset();  // a child still writing now gets a broken pipe instead of blocking
  err.fd.reset();
  // An ended run ends for good: members of the group that outlived the leader go with it.
  if (run.ending != RunEnding::kExited) ::kill(-leader.pid, SIGKILL);
  out.trim(limits.max_bytes);
  err.trim(limits.max_bytes);
  run.out = std::move(out.data);
  run.err = std::move(err.data);
  run.out_cut = out.cut;
  run.err_cut = err.cut;
  run.status = reap(leader.pid);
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

std::expected<FinishingWork, int> FinishingWork::begin() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.closed > 0) return std::unexpected(ECANCELED);
  ++r.finishing;
  return FinishingWork();
}

FinishingWork::FinishingWork(FinishingWork&& other) noexcept
    : held_(std::exchange(other.held_, false)) {}

FinishingWork::~FinishingWork() {
  if (!held_) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (--r.finishing == 0) r.finished.notify_all();
}

bool wait_for_finishing_work(std::chrono::milliseconds limit) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  return r.finished.wait_for(lock, limit, [&] { return r.finishing == 0; });
}

}  // namespace keldora::runner
