#pragma once
// Hand-over to the GLib main loop (the window's and web mode's alike). Only the main thread
// touches GTK, WebKit and soup; every other thread reaches them through `main_loop_schedule`.
#include <functional>

#include "bridge/peer.hpp"

namespace keldora::shell {

// Runs each task on the main loop's thread at default priority, never synchronously inside the
// call (so a task may safely schedule another). Thread-safe.
[[nodiscard]] bridge::Schedule main_loop_schedule();

// Calls `on_signal` on the main loop when SIGINT, SIGTERM or SIGHUP arrives (the same shutdown as
// a close request); SIGHUP only when it was not ignored at start (nohup). The handlers stay
// installed for the life of the process.
void on_termination_signals(std::function<void()> on_signal);

}  // namespace keldora::shell
