/*
 * Runs login shells on pseudo-terminals and keeps a table of them by session id. `spawn` starts
 * the shell, opens its history and hands the output side to a reader thread; `write` and `resize`
 * then work on the table's entry. `close` takes the entry out and tells the reader to finish, but
 * does not wait for it. Reader threads are therefore tracked apart from sessions, and are joined
 * by a later spawn or by the destructor.
 */
#include "pty/pty_manager.hpp"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "lib/child_wait.hpp"
#include "lib/environment.hpp"
#include "lib/errno_text.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "lib/uuid.hpp"
#include "pty/session_reader.hpp"
#include "pty/shell_process.hpp"

namespace keldora::pty {
namespace {

std::unexpected<std::string> not_found(std::string_view id) {
  return std::unexpected("Session " + std::string(id) + " not found");
}

// The trimmed directory when it exists, else the home directory.
std::string working_directory_for(const std::optional<std::string>& requested) {
  if (requested) {
    const std::string trimmed(trim_whitespace(*requested));
    std::error_code error;
    // With the error_code overload a path that cannot be examined counts as no directory instead
    // of throwing.
    if (!trimmed.empty() && std::filesystem::is_directory(trimmed, error)) return trimmed;
  }
  return home_directory().value_or("");
}

uint64_t seconds_since_epoch() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned value.
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

// Types end of input, drops queued input and releases a reader that the sink holds back. The
// reader then waits for the shell to end, and hangs the terminal up if it does not.
void end_session(PtySession& session) {
  session.writer->close();
  session.closed.request_stop();
}

}  // namespace

PtyManager::PtyManager(EventSink& events)
    : events_(events),
      stop_readers_(::eventfd(0, EFD_CLOEXEC)),
      history_(std::make_shared<SharedHistory>()) {
  if (!stop_readers_) {
    log::error("[Keldora][PTY] Cannot create the reader stop signal: {}", errno_text(errno));
  }
}

PtyManager::~PtyManager() {
  close_all();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(stop_readers_.get(), &one, sizeof one);
  std::vector<Reader> readers;
  {
    // The threads are moved out first so that joining, which may wait for a shell to end, does not
    // hold the table lock. They include readers of sessions closed earlier, which close_all no
    // longer finds in the table.
    std::lock_guard table(table_mutex_);
    readers.swap(readers_);
  }
  for (auto& reader : readers) reader.thread.join();
}

// The caller must hold the table lock. A thread sets its flag as its last step, so joining it here
// hardly waits.
void PtyManager::join_finished_readers() {
  std::erase_if(readers_, [](Reader& reader) {
    if (!reader.finished->load()) return false;
    reader.thread.join();
    return true;
  });
}

std::expected<std::string, std::string> PtyManager::spawn(const SpawnOptions& options) {
  std::string id = options.id.value_or(uuid_v4_hyphenated());
  {
    std::lock_guard table(table_mutex_);
    // Refuses a taken id before any shell is started. The lock is then released, because starting
    // a shell blocks and would hold up the other sessions.
    if (sessions_.contains(id)) return std::unexpected("Session " + id + " already exists");
  }
  auto session = std::make_shared<PtySession>();
  // Keeps the directory as requested, not the one the shell gets: blanks around it stay, and a
  // missing directory is still listed though the shell starts at home.
  session->directory = options.directory.value_or("");
  session->created_at = seconds_since_epoch();

  auto shell = start_shell({.program = login_shell_program(),
                            .working_directory = working_directory_for(options.directory),
                            .cols = options.cols,
                            .rows = options.rows});
  if (!shell) return std::unexpected(std::move(shell.error()));
  session->master = std::move(shell->master);
  session->pid = shell->pid;
  session->writer = std::move(shell->writer);

  {
    std::lock_guard history(history_->mutex);
    // Must come before the reader starts: the store ignores output for ids it does not know, so
    // the shell's first bytes would be lost.
    history_->store.add(id);
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    // The job carries the parts a reader needs and not the PtySession, so a session can leave the
    // table while its reader still runs.
    ReaderJob job{.events = events_,
                  .id = id,
                  .reader = std::move(shell->reader),
                  .pid = shell->pid,
                  .pidfd = std::move(shell->pidfd),
                  .input = session->writer,
                  .history = history_,
                  .stop_fd = stop_readers_.get(),
                  .closed = session->closed.get_token()};
    thread = std::thread([job = std::move(job), finished]() mutable {
      run_session_reader(std::move(job));
      finished->store(true);
    });
  } catch (const std::system_error& e) {
    // Without a reader nobody would reap the shell. Its terminal is released here, so the
    // kernel hangs it up.
    {
      std::lock_guard history(history_->mutex);
      history_->store.remove(id);
    }
    // Copied now because the session is gone by the time the pid is waited for. Waiting before the
    // terminal is released could last forever, with the shell sitting at its prompt.
    const pid_t pid = session->pid;
    end_session(*session);
    session.reset();
    (void)wait_for_child(pid);
    return std::unexpected("Failed to spawn shell: " + std::string(e.what()));
  }

  std::lock_guard table(table_mutex_);
  // Runs before the new reader is added, so threads of ended shells do not pile up as long as
  // sessions keep being started.
  join_finished_readers();
  readers_.push_back({std::move(thread), std::move(finished)});
  sessions_.emplace(id, std::move(session));
  log::info("[Keldora][PTY] Spawned session {}", id);
  return id;
}

std::expected<void, std::string> PtyManager::write(const std::string& id, std::string_view data) {
  std::shared_ptr<PtySession> session;
  {
    std::lock_guard table(table_mutex_);
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) return not_found(id);
    // This reference keeps the session alive if another thread closes it after the lock is
    // released.
    session = it->second;
  }
  // A terminal has no user-space buffer, so once written the bytes are flushed.
  return session->writer->write(data);
}

std::expected<void, std::string> PtyManager::resize(const std::string& id, uint16_t cols,
                                                    uint16_t rows) {
  // Held across the ioctl so that a concurrent close cannot release the terminal while its
  // descriptor is in use.
  std::lock_guard table(table_mutex_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return not_found(id);
  winsize size{};
  size.ws_col = cols;
  size.ws_row = rows;
  if (::ioctl(it->second->master.get(), TIOCSWINSZ, &size) != 0) {
    return std::unexpected("Resize error: " + errno_text(errno));
  }
  return {};
}

std::expected<void, std::string> PtyManager::close(const std::string& id) {
  std::lock_guard table(table_mutex_);
  // The node keeps the session alive for `end_session` after it has left the table. A second close
  // of the same id finds nothing and fails.
  auto node = sessions_.extract(id);
  if (node.empty()) return not_found(id);
  end_session(*node.mapped());
  std::lock_guard history(history_->mutex);
  // The reader may still be delivering output; without an entry the store drops it.
  history_->store.remove(id);
  log::info("[Keldora][PTY] Closed session {}", id);
  return {};
}

std::expected<PtyBuffer, std::string> PtyManager::get_buffer(const std::string& id) {
  {
    std::lock_guard table(table_mutex_);
    if (!sessions_.contains(id)) return not_found(id);
  }
  // Text and end are read under one lock, so they describe the same moment. A close between the
  // two locks gives an empty text and 0 instead of an error.
  std::lock_guard history(history_->mutex);
  return PtyBuffer{history_->store.get(id), history_->store.written(id)};
}

bool PtyManager::has_session(const std::string& id) {
  std::lock_guard table(table_mutex_);
  return sessions_.contains(id);
}

std::vector<PtySessionInfo> PtyManager::list_sessions() {
  std::lock_guard table(table_mutex_);
  std::vector<PtySessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) {
    out.push_back({id, session->directory, session->created_at});
  }
  return out;
}

// Does not join the readers, which may still be finishing when this returns; the destructor waits
// for them.
void PtyManager::close_all() {
  std::lock_guard table(table_mutex_);
  const size_t count = sessions_.size();
  for (auto& [id, session] : sessions_) end_session(*session);
  sessions_.clear();
  std::lock_guard history(history_->mutex);
  history_->store.clear();
  if (count != 0) log::info("[Keldora][PTY] Closed {} sessions", count);
}

}  // namespace keldora::pty
