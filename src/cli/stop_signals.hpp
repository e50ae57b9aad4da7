#pragma once
// The signals that end a foreground run (SIGINT from Ctrl-C, SIGTERM, and SIGHUP when the
// terminal goes, unless it was ignored at start as under nohup), received as readable data
// instead of handlers: the constructor blocks them in the calling thread, so it must run before
// the process starts any thread (threads inherit the mask). Libraries may start threads of their
// own while loading (JavaScriptCore does), with nothing blocked; a signal that lands on one of
// them is handed on to the blocked thread, so the default action never ends the process with
// services still running. SIGINT ignored at start (a background job of a script) stays ignored.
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
  struct sigaction old_actions_[3]{};
  UniqueFd fd_;
};

}  // namespace keldora::cli
