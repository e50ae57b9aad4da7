#include "cli/stop_signals.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace keldora::cli {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // Under nohup the user asked to outlive the terminal: SIGHUP keeps its ignored state.
  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) {
    sigaddset(&set_, SIGHUP);
  }
  fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (fd_) ::pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &old_pipe_);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  if (fd_) {
    drain();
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
