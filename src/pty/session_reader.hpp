#pragma once
// The reader of one terminal session, run on a dedicated thread for the session's whole life.
//
// It reads the terminal in pieces of at most 4,096 bytes; each piece becomes one history append
// and one `pty-output` event, with characters split across pieces held back until whole. At end
// of input it emits `pty-exit` (exit code always null). It takes only the history lock, never
// the session table.
//
// Output goes out paced: while the sink holds the reader back (a page that has fallen behind),
// the terminal is simply not read, so its program waits on a full terminal as in any terminal
// emulator; the history is appended before the event, so it holds every byte that was read.
// Closing the session or the manager going away releases a held-back reader.
//
// The reader also feeds the session's queued input to the terminal whenever the terminal has
// room for it (see PtyWriter); while the sink holds the reader back, queued input waits too.
//
// It also reaps the shell when it ends, so no session leaves a zombie, and it finishes what
// closing a session starts: closing types end-of-input, which ends a shell waiting at its prompt;
// a shell that is still busy or not yet at its prompt (its input is read differently until
// then) would otherwise run on unseen. If the shell has not ended `kHangUpDelay` after the close,
// the reader releases the last descriptor of the terminal, and the kernel hangs it up, as when a
// terminal window is closed. The manager never signals a shell itself, except when it goes away:
// then every reader hangs its terminal up at once and reaps the shell, killing one that is still
// there `kStopReapWait` later, so that no shell is left unreaped (a zombie for the rest of the
// process).
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "lib/event_sink.hpp"
#include "lib/unique_fd.hpp"
#include "pty/buffer_store.hpp"
#include "pty/pty_writer.hpp"

namespace keldora::pty {

inline constexpr std::chrono::milliseconds kHangUpDelay{2000};
inline constexpr std::chrono::milliseconds kStopReapWait{1000};

struct ReaderJob {
  EventSink& events;  // outlives the thread: the manager joins its readers before it goes
  std::string id;
  UniqueFd reader;  // non-blocking; the last descriptor of the terminal once the session closed
  pid_t pid;
  UniqueFd pidfd;  // may be invalid: then the shell is reaped, blocking, after end of input
  std::shared_ptr<PtyWriter> input;  // its closed signal tells that the session was closed
  std::shared_ptr<SharedHistory> history;
  int stop_fd;             // readable when the manager goes away: reap the shell and leave
  std::stop_token closed;  // requested when the session closes or the manager goes away
};

void run_session_reader(ReaderJob job);

}  // namespace keldora::pty
