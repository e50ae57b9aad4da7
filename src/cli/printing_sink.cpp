#include "cli/printing_sink.hpp"

#include <errno.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <utility>

#include "lib/log.hpp"

namespace keldora::cli {
namespace {

// False once the output cannot take more (EPIPE, a closed descriptor, a full disk).
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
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
    change = format_.append(pending_, name, payload);
    if (was_empty && !pending_.empty()) work_.notify_one();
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
  if (!room_.wait(lock, stop, [this] {
        return pending_.size() < options_.max_pending_bytes || closing_ || failed_;
      })) {
    return false;
  }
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
      if (failed) failed_ = true;
      room_.notify_all();
      work_.wait(lock, [this] { return !pending_.empty() || closing_; });
      if (pending_.empty()) return;  // closing, and everything is out
      out.swap(pending_);
      pending_.clear();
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

bool PrintingSink::output_failed() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace keldora::cli
