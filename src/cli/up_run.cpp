#include "cli/up_run.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "runner/service_runner.hpp"

namespace keldora::cli {
namespace {

// How long the stopped services get to report their end after their stops returned; the core's
// own shutdown stops whatever is left after that.
constexpr int kEndAfterStopMs = 5000;

void say(const std::string& text) {
  std::fprintf(stderr, "keldora: %s\n", text.c_str());
}

std::string joined_ids(const UpPlan& plan) {
  std::string text;
  for (const auto& s : plan.services) text += (text.empty() ? "" : ", ") + s.id;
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

void UpRun::on_status(const StatusChange& change) {
  {
    std::lock_guard lock(mutex_);
    if (change.service >= services_.size()) return;
    Service& s = services_[change.service];
    if (change.status == "running") {
      if (s.state != State::kEnded) s.state = State::kRunning;
    } else if (change.status == "stopped" && change.message == "Starting service...") {
      if (s.state == State::kNotStarted) s.state = State::kStarting;
    } else {
      // Every other status is the end of the chain: stopped after an exit or a stop, a start
      // cancelled, or degraded.
      s.state = State::kEnded;
      if (change.status != "stopped") s.failed = true;
    }
  }
  wake();
}

void UpRun::on_output_failed() {
  {
    std::lock_guard lock(mutex_);
    stop_asked_ = true;
  }
  wake();
}

void UpRun::on_connection_lost() {
  {
    std::lock_guard lock(mutex_);
    connection_lost_ = true;
    stop_asked_ = true;
  }
  wake();
}

bool UpRun::settled(size_t index) const {
  return services_[index].state == State::kRunning || services_[index].state == State::kEnded;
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

bool UpRun::wait(const std::function<bool()>& done, int signal_fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // A signal that came in meanwhile (during a start, say) counts before anything else does.
    signalfd_siginfo info{};
    if (::read(signal_fd, &info, sizeof info) == sizeof info) {
      drain_fd(signal_fd, sizeof info);
      std::lock_guard lock(mutex_);
      stop_asked_ = true;
    }
    {
      std::lock_guard lock(mutex_);
      if (stop_asked_ && timeout_ms < 0) return false;
      if (done()) return true;
    }
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{.fd = signal_fd, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, wait_ms) < 0 && errno != EINTR) return false;
    if (fds[1].revents & POLLIN) drain_fd(wake_fd_.get(), sizeof(uint64_t));
  }
}

int UpRun::run(const CallCommand& call, int signal_fd) {
  say("starting " + joined_ids(plan_) + " of " + plan_.project_name + "; Ctrl-C stops them");
  for (size_t i = 0; i < plan_.services.size(); ++i) {
    const auto& waits_for = plan_.services[i].waits_for;
    const bool ready = wait(
        [&] {
          for (const size_t d : waits_for) {
            if (!settled(d)) return false;
          }
          return true;
        },
        signal_fd);
    if (!ready) break;
    const auto started = call("start_service", Json{{"projectId", plan_.project_id},
                                                    {"serviceId", plan_.services[i].id}});
    std::lock_guard lock(mutex_);
    if (!started && started.error() == runner::display(runner::RunnerError::kAlreadyRunning)) {
      say(plan_.services[i].id + " is already running; following its output, leaving it running");
      services_[i].ours = false;
      if (services_[i].state != State::kEnded) services_[i].state = State::kRunning;
    } else if (!started) {
      say("could not start " + plan_.services[i].id + ": " + started.error());
      services_[i].state = State::kEnded;
      services_[i].failed = true;
    } else if (services_[i].state == State::kNotStarted) {
      // Its first status may already have come in; otherwise it is on its way.
      services_[i].state = State::kStarting;
    }
  }

  {
    std::lock_guard lock(mutex_);
    // What was never started counts as ended: there is nothing of it to wait for or stop.
    for (auto& s : services_) {
      if (s.state == State::kNotStarted) s.state = State::kEnded;
    }
    if (std::none_of(services_.begin(), services_.end(), [](const Service& s) { return s.ours; })) {
      say("nothing was started here; Ctrl-C stops following");
    }
  }
  if (!wait([&] { return all_ended(); }, signal_fd)) {
    std::vector<size_t> to_stop;  // reverse start order
    {
      std::lock_guard lock(mutex_);
      if (connection_lost_) {
        say("the Keldora that ran the services went away");
        return 1;
      }
      for (size_t k = plan_.services.size(); k-- > 0;) {
        if (services_[k].ours && services_[k].state != State::kEnded) to_stop.push_back(k);
      }
    }
    std::string names;
    for (const size_t k : to_stop) names += (names.empty() ? "" : ", ") + plan_.services[k].id;
    if (!to_stop.empty()) say("stopping " + names);
    for (const size_t k : to_stop) {
      const auto stopped = call("stop_service", Json{{"projectId", plan_.project_id},
                                                     {"serviceId", plan_.services[k].id}});
      if (!stopped) say("could not stop " + plan_.services[k].id + ": " + stopped.error());
    }
    if (!to_stop.empty() && !wait([&] { return all_ended(); }, signal_fd, kEndAfterStopMs)) {
      say("some services did not report their end; stopping them with the rest");
    }
  }

  std::lock_guard lock(mutex_);
  for (const auto& s : services_) {
    if (s.ours && s.failed) return 1;
  }
  return 0;
}

}  // namespace keldora::cli
