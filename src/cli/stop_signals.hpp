#pragma once
// The signals that end a foreground run (SIGINT from Ctrl-C, SIGTERM, and SIGHUP when the
// terminal goes, unless it was ignored at start as under nohup), received as readable data
// instead of handlers: the constructor blocks them in the calling thread, so it must run before
// the process starts any thread (threads inherit the mask and none of them may take the signal).
// SIGPIPE is ignored so that a closed stderr is an error value of write() rather than the end of
// a process that still has services to stop. Children get a clean mask and default dispositions
// from the spawner.
#include <csignal>

#include "lib/unique_fd.hpp"

namespace keldora::cli {

class StopSignals {
 public:
  StopSignals();
  ~StopSignals();  // unblocks, restores SIGPIPE
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable when a signal is pending; invalid when signalfd failed (then signals keep their
  // default action, which ends the process as before).
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Takes every pending signal; true when there was one.
  bool drain();

 private:
  sigset_t set_{};
  sigset_t old_mask_{};
  struct sigaction old_pipe_ {};
  UniqueFd fd_;
};

}  // namespace keldora::cli
