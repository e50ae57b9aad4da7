#include "cli/printing_sink.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "lib/log.hpp"

namespace keldora::cli {
namespace {

constexpr size_t kLargeWrite = 64 * 1024;
constexpr auto kGather = std::chrono::milliseconds(2);

// False once the output cannot take more (EPIPE, a closed descriptor, a full disk).
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        // Take the signal that came with it, so that it is not left pending.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        const timespec now{};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
      }
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

PrintingSink::PrintingSink(LogFormat format, Options options)
    : options_(std::move(options)), format_(std::move(format)) {
  pending_.reserve(options_.max_pending_bytes + 64 * 1024);
  writer_ = std::thread([this] {
    // A reader that went away must be an error value of write(), not the end of a process that
    // still has services to stop. SIGPIPE from write() goes to the writing thread, so blocking
    // it here is enough, whatever the rest of the process does with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    try {
      write_loop();
    } catch (const std::exception& e) {
      log::error("[Keldora][Cli] the output writer ended: {}", e.what());
      std::lock_guard lock(mutex_);
      failed_ = true;
      room_.notify_all();
    }
  });
}

PrintingSink::~PrintingSink() {
  close();
}

void PrintingSink::append(std::unique_lock<std::mutex>& lock, std::string_view name,
                          std::string_view payload) {
  if (closing_) return;
  const bool was_empty = pending_.empty();
  std::optional<StatusChange> change;
  if (failed_) {
    // Nothing is written any more, but statuses are still followed.
    std::string discarded;
    change = format_.append(discarded, name, payload);
  } else {
    const size_t before = pending_.size();
    change = format_.append(pending_, name, payload);
    if (pending_.size() != before) ++printed_;
    // The writer sleeps only on an empty buffer; once awake it gathers for a moment unless
    // there is already enough for a large write.
    if ((was_empty && !pending_.empty()) ||
        (before < kLargeWrite && pending_.size() >= kLargeWrite)) {
      work_.notify_one();
    }
  }
  if (change && options_.on_status) {
    lock.unlock();
    options_.on_status(*change);
  }
}

void PrintingSink::emit(std::string_view name, std::string payload_json) {
  std::unique_lock lock(mutex_);
  append(lock, name, payload_json);
}

bool PrintingSink::emit_paced(std::string_view name, std::string payload_json,
                              std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto has_room = [this] {
    return pending_.size() < options_.max_pending_bytes || closing_ || failed_;
  };
  // The wait registers a stop callback; most lines find room and skip it.
  if (!has_room() && !room_.wait(lock, stop, has_room)) return false;
  append(lock, name, payload_json);
  return true;
}

void PrintingSink::write_loop() {
  std::string out;
  out.reserve(options_.max_pending_bytes + 64 * 1024);
  bool failed = false;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      writing_ = false;
      if (failed) failed_ = true;
      room_.notify_all();
      work_.wait(lock, [this] { return !pending_.empty() || closing_; });
      if (pending_.empty()) return;  // closing, and everything is out
      // One write per line would cost a wake-up and a system call per line; a short gather
      // bounds the calls while a person at a terminal sees no delay.
      work_.wait_for(lock, kGather,
                     [this] { return pending_.size() >= kLargeWrite || closing_ || failed_; });
      out.swap(pending_);
      pending_.clear();
      writing_ = true;
    }
    // Producers fill the other buffer meanwhile.
    room_.notify_all();
    if (!failed && !write_all(options_.fd, out)) {
      failed = true;
      if (options_.on_output_failed) {
        try {
          options_.on_output_failed();
        } catch (const std::exception& e) {
          log::warn("[Keldora][Cli] output failure handler: {}", e.what());
        }
      }
    }
    out.clear();
  }
}

void PrintingSink::set_format(LogFormat format) {
  std::lock_guard lock(mutex_);
  format_ = std::move(format);
}

void PrintingSink::close() {
  {
    std::lock_guard lock(mutex_);
    if (closing_ && !writer_.joinable()) return;
    closing_ = true;
  }
  work_.notify_all();
  room_.notify_all();
  if (writer_.joinable()) writer_.join();
}

uint64_t PrintingSink::printed_events() const {
  std::lock_guard lock(mutex_);
  return printed_;
}

bool PrintingSink::written_out() const {
  std::lock_guard lock(mutex_);
  return failed_ || (pending_.empty() && !writing_);
}

bool PrintingSink::output_failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace keldora::cli
