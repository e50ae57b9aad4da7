#include "cli/up_run.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "control/command_errors.hpp"
#include "lib/deadline.hpp"

namespace keldora::cli {
namespace {

// How long a stopped service gets to report its end before the next one is stopped anyway. The
// runner escalates to SIGKILL well within it; what is left after it ends with the owner.
constexpr auto kEndAfterStop = std::chrono::seconds(5);

void say(const std::string& text) {
  std::fprintf(stderr, "keldora: %s\n", text.c_str());
}

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

void drain_fd(int fd, size_t unit) {
  char buffer[sizeof(signalfd_siginfo) * 4];
  const size_t size = (sizeof buffer / unit) * unit;
  while (::read(fd, buffer, size) > 0) {
  }
}

}  // namespace

UpRun::UpRun(UpPlan plan)
    : plan_(std::move(plan)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      services_(plan_.services.size()) {}

void UpRun::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_fd_.get(), &one, sizeof one);
}

Json UpRun::target(size_t index) const {
  return Json{{"projectId", plan_.project_id}, {"serviceId", plan_.services[index].id}};
}

void UpRun::on_status(const StatusChange& change) {
  {
    std::lock_guard lock(mutex_);
    if (change.service >= services_.size()) return;
    Service& s = services_[change.service];
    if (change.phase == "starting") {
      if (s.state == State::kNotStarted) s.state = State::kStarting;
    } else if (change.phase == "running") {
      if (s.state != State::kEnded) s.state = State::kRunning;
    } else if (change.phase == "error") {
      s.failed = true;
    } else if (change.phase == "ended") {
      s.state = State::kEnded;
      if (change.status != "stopped") s.failed = true;
    }
  }
  wake();
}

void UpRun::on_output_failed() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
}

void UpRun::on_connection_lost() {
  {
    std::lock_guard lock(mutex_);
    connection_lost_ = true;
    stopping_ = true;
  }
  wake();
}

bool UpRun::leaving() const {
  std::lock_guard lock(mutex_);
  return leaving_;
}

std::vector<std::string> UpRun::started_here() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (size_t i = 0; i < services_.size(); ++i) {
    if (services_[i].ours && services_[i].state != State::kNotStarted) {
      ids.push_back(plan_.services[i].id);
    }
  }
  return ids;
}

bool UpRun::all_ended() const {
  bool any = false;
  for (const auto& s : services_) {
    if (!s.ours) continue;
    any = true;
    if (s.state != State::kEnded) return false;
  }
  return any;
}

void UpRun::take_signals(int signal_fd) {
  signalfd_siginfo info{};
  if (::read(signal_fd, &info, sizeof info) != sizeof info) return;
  // Signals that came together count once: a person's second Ctrl-C comes well after the first.
  drain_fd(signal_fd, sizeof info);
  std::lock_guard lock(mutex_);
  if (stopping_) leaving_ = true;
  stopping_ = true;
}

bool UpRun::wait(const std::function<bool()>& done, int signal_fd, Until until, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A signal that came in meanwhile counts before anything else does.
    take_signals(signal_fd);
    {
      std::lock_guard lock(mutex_);
      if (leaving_ || connection_lost_) return false;
      if (done()) return true;
      if (until == Until::kStop && stopping_) return false;
    }
    const int wait_ms = timeout_ms < 0 ? -1 : milliseconds_until(deadline);
    if (wait_ms == 0) return false;
    pollfd fds[2] = {{.fd = signal_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) drain_fd(wake_fd_.get(), sizeof(uint64_t));
  }
}

void UpRun::start(const SendCommand& send, size_t index, int signal_fd) {
  auto reply = std::make_shared<std::optional<CommandResult>>();
  {
    // Counted as started from here on: should the run leave before the reply, the service is
    // stopped with the others.
    std::lock_guard lock(mutex_);
    if (services_[index].state == State::kNotStarted) services_[index].state = State::kStarting;
  }
  send("start_service", target(index), [this, reply](CommandResult result) {
    {
      std::lock_guard lock(mutex_);
      *reply = std::move(result);
    }
    wake();
  });
  // A start on its way is waited for even when a stop is asked for meanwhile: a stop sent now
  // could reach the owner first and leave the service running.
  if (!wait([&] { return reply->has_value(); }, signal_fd, Until::kLeave)) return;
  std::lock_guard lock(mutex_);
  Service& s = services_[index];
  const CommandResult& started = **reply;
  const std::string& id = plan_.services[index].id;
  if (!started && control::error_code(started.error()) == control::kAlreadyRunningCode) {
    say(id + " is already running; following its output, leaving it running");
    s.ours = false;
    if (s.state != State::kEnded) s.state = State::kRunning;
  } else if (!started) {
    say("could not start " + id + ": " + control::error_text(started.error()));
    s.state = State::kEnded;
    s.failed = true;
  }
}

void UpRun::stop(const SendCommand& send, int signal_fd) {
  std::vector<size_t> to_stop;  // reverse start order
  {
    std::lock_guard lock(mutex_);
    if (connection_lost_) return;  // nobody is left to stop them, or to ask
    for (size_t k = plan_.services.size(); k-- > 0;) {
      if (services_[k].ours && services_[k].state != State::kEnded) to_stop.push_back(k);
    }
  }
  if (to_stop.empty()) return;
  std::vector<std::string> names;
  for (const size_t k : to_stop) names.push_back(plan_.services[k].id);
  say("stopping " + joined(names) + (leaving() ? "" : "; Ctrl-C again leaves without waiting"));
  bool late = false;
  for (const size_t k : to_stop) {
    {
      std::lock_guard lock(mutex_);
      if (leaving_ || connection_lost_) break;
      services_[k].stop_sent = true;
    }
    send("stop_service", target(k), [this, k](CommandResult result) {
      if (result) return;
      {
        std::lock_guard lock(mutex_);
        services_[k].stop_error = control::error_text(result.error());
      }
      wake();
    });
    const bool ended = wait(
        [&] { return services_[k].state == State::kEnded || services_[k].stop_error.has_value(); },
        signal_fd, Until::kLeave,
        static_cast<int>(std::chrono::milliseconds(kEndAfterStop).count()));
    std::lock_guard lock(mutex_);
    if (services_[k].stop_error) {
      say("could not stop " + plan_.services[k].id + ": " + *services_[k].stop_error);
    } else if (!ended && !leaving_) {
      late = true;
    }
  }
  std::vector<size_t> unsent;
  {
    std::lock_guard lock(mutex_);
    if (connection_lost_) return;
    for (const size_t k : to_stop) {
      if (!services_[k].stop_sent && services_[k].state != State::kEnded) unsent.push_back(k);
    }
  }
  if (leaving()) {
    std::vector<std::string> left;
    for (const size_t k : unsent) {
      send("stop_service", target(k), [](const CommandResult&) {});
    }
    std::lock_guard lock(mutex_);
    for (const size_t k : to_stop) {
      if (services_[k].state != State::kEnded) left.push_back(plan_.services[k].id);
    }
    if (!left.empty()) say("leaving without waiting for " + joined(left) + " to stop");
  } else if (late) {
    say("some services did not report their end; stopping them with the rest");
  }
}

int UpRun::run(const SendCommand& send, int signal_fd) {
  std::vector<std::string> ids;
  for (const auto& s : plan_.services) ids.push_back(s.id);
  say("starting " + joined(ids) + " of " + plan_.project_name + "; Ctrl-C stops them");
  // All at once, dependencies first: the owner holds each service until what it depends on is
  // ready, and says so in its phases.
  for (size_t i = 0; i < plan_.services.size(); ++i) {
    take_signals(signal_fd);
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || leaving_ || connection_lost_) break;
    }
    start(send, i, signal_fd);
  }

  {
    std::lock_guard lock(mutex_);
    // What was never started counts as ended: there is nothing of it to wait for or stop.
    for (auto& s : services_) {
      if (s.state == State::kNotStarted) s.state = State::kEnded;
    }
    if (!stopping_ &&
        std::none_of(services_.begin(), services_.end(), [](const Service& s) { return s.ours; })) {
      say("nothing was started here; Ctrl-C stops following");
    }
  }
  if (!wait([&] { return all_ended(); }, signal_fd, Until::kStop)) stop(send, signal_fd);

  std::lock_guard lock(mutex_);
  if (connection_lost_) {
    say("the Keldora that ran the services went away");
    return 1;
  }
  for (const auto& s : services_) {
    if (s.ours && (s.failed || (leaving_ && s.state != State::kEnded))) return 1;
  }
  return 0;
}

}  // namespace keldora::cli
