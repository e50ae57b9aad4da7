/*
 * Gives tests scratch directories, a thread-safe event recorder, and process, descriptor and port
 * probes read from the live system. Emitting threads append parsed events under one mutex and then
 * signal a condition variable, which waiting tests use to recheck their predicate. The process
 * probes keep no state: each call rereads /proc, so a result is only a snapshot.
 */
#include "testing/testing.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace keldora::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "keldora-test-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX in place, so pattern holds the real directory name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps filesystem errors from being thrown out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void RecordingSink::emit(std::string_view name, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), Json::parse(payload_json)});
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  changed_.notify_all();
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while other threads keep emitting.
  return events_;
}

std::vector<RecordedEvent> RecordingSink::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> out;
  for (const auto& event : events_)
    if (event.name == name) out.push_back(event);
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool RecordingSink::wait_for(
    const std::function<bool(const std::vector<RecordedEvent>&)>& predicate,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, so it must use its argument; calling events() or clear()
  // from it would deadlock. It is also checked before the first wait, so earlier events count.
  return changed_.wait_for(lock, timeout, [&] { return predicate(events_); });
}

int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count - 1;  // the iterator's own descriptor
}

int child_process_count() {
  const pid_t self = ::getpid();
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can exit between the directory listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...; comm may contain spaces, so parse after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == self) ++count;
  }
  return count;
}

namespace {

// State letter of /proc/<pid>/stat, or 0 when the process does not exist.
char process_state(const std::string& pid_dir) {
  std::ifstream stat("/proc/" + pid_dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  // For "812 (sh) S 800", the last ')' is at index 7, so index 9 gives 'S'.
  return line[close + 2];
}

}  // namespace

bool process_group_alive(int pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid, pgrp;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

bool process_alive(int pid) {
  const char state = process_state(std::to_string(pid));
  return state != 0 && state != 'Z' && state != 'X';
}

void run_or_fail(const std::string& shell_command) {
  const int status = std::system(shell_command.c_str());
  // A fatal assertion returns only from this function; the calling test continues unless it checks
  // for the failure.
  ASSERT_EQ(status, 0) << "command failed: " << shell_command;
}

uint16_t free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  // The port is still zero here, so the kernel picks a free one and getsockname reads it back.
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(s);
  // The socket is already closed, so the port is not reserved and callers should bind it soon.
  return port;
}

}  // namespace keldora::testing
