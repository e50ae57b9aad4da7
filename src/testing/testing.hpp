#pragma once
// Test helpers: real temporary directories, a sink that records every event, and counts of this
// process's open descriptors and children (for leak checks).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/event_sink.hpp"
#include "lib/json.hpp"

namespace keldora::testing {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, std::string payload_json) override;

  [[nodiscard]] std::vector<RecordedEvent> events() const;
  [[nodiscard]] std::vector<RecordedEvent> events_named(std::string_view name) const;
  void clear();
  // Waits until `predicate` holds over the events so far; false on timeout.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& predicate,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

// Entries of /proc/self/fd.
[[nodiscard]] int open_descriptor_count();
// Processes whose parent is this process (zombies included).
[[nodiscard]] int child_process_count();
// Whether any process of group `pgid` still exists (zombies count as gone).
[[nodiscard]] bool process_group_alive(int pgid);
[[nodiscard]] bool process_alive(int pid);

// A loopback TCP port nothing listens on right now (0 when none could be had).
[[nodiscard]] uint16_t free_port();

// Runs a shell command (for fixtures), failing the test when it exits non-zero.
void run_or_fail(const std::string& shell_command);

}  // namespace keldora::testing
