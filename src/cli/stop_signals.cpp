#include "cli/stop_signals.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <iterator>

namespace keldora::cli {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
pthread_t g_receiver;

// Runs only in a thread that does not block the signal: one a library started before ours
// were blocked. pthread_kill is async-signal-safe; the receiver blocks the signal, so it waits
// there for the signalfd.
void hand_on(int signal_number) {
  const int saved = errno;
  ::pthread_kill(g_receiver, signal_number);
  errno = saved;
}

bool ignored_at_start(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

StopSignals::StopSignals() {
  sigemptyset(&set_);
  // A stop request from a supervisor is always honoured. SIGINT ignored at start was meant to
  // spare a background job from the terminal's Ctrl-C; under nohup SIGHUP stays ignored too.
  sigaddset(&set_, SIGTERM);
  if (!ignored_at_start(SIGINT)) sigaddset(&set_, SIGINT);
  if (!ignored_at_start(SIGHUP)) sigaddset(&set_, SIGHUP);
  fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (fd_) {
    g_receiver = ::pthread_self();
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
    struct sigaction forward {};
    forward.sa_handler = hand_on;
    sigfillset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (sigismember(&set_, kStopSignals[i]) == 1) {
        ::sigaction(kStopSignals[i], &forward, &old_actions_[i]);
      }
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &old_pipe_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  if (fd_) {
    drain();
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (sigismember(&set_, kStopSignals[i]) == 1) {
        ::sigaction(kStopSignals[i], &old_actions_[i], nullptr);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
}

bool StopSignals::drain() {
  bool any = false;
  signalfd_siginfo info{};
  while (fd_ && ::read(fd_.get(), &info, sizeof info) == sizeof info) any = true;
  return any;
}

}  // namespace keldora::cli
