#pragma once
// What a stop needs to know about processes that are not its children: which processes of this
// user exist, which group each is in, whether it has ended, and the service marker it was started
// with. Read from /proc on demand (a stop, or start-up); nothing is cached.
//
// A pid alone is never signalled here: a process is signalled through a pidfd opened while its
// marker was read, so a pid reused by an unrelated process cannot receive the signal.
#include <sys/types.h>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/child_wait.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::runner {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  bool ended = false;  // a zombie: it has exited and waits for its parent
};

// Every process whose owner is this process's effective user, this process excepted.
[[nodiscard]] std::vector<ProcessEntry> own_processes();

// The start time of `pid` (clock ticks since boot), from /proc; nothing when it does not exist
// (or, with `live_only`, when it has exited and waits to be reaped).
[[nodiscard]] std::optional<unsigned long long> process_start_time(pid_t pid,
                                                                   bool live_only = false);

// The value of `name` in the environment `pid` was started with; nothing when the process is
// gone, not ours to read, or was started without it.
[[nodiscard]] std::optional<std::string> environment_value(pid_t pid, std::string_view name);
// The environment `pid` was started with, as /proc shows it ("NAME=value" entries, each ended
// by a NUL byte); nothing when the process is gone or not ours to read.
[[nodiscard]] std::optional<std::string> start_environment(pid_t pid);
// The value of `name` in such an environment text.
[[nodiscard]] std::optional<std::string> variable_in(std::string_view environment,
                                                     std::string_view name);

// The space-separated fields of a /proc line.
[[nodiscard]] std::vector<std::string_view> words(std::string_view line);

// The whole of `text` as a number in `base`; nothing when any of it is not.
template <typename T>
[[nodiscard]] std::optional<T> number(std::string_view text, int base = 10) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A whole small file (/proc, cgroup files); nothing when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_small_file(const std::string& path);

// pidfd_send_signal; 0 or an errno value.
int signal_pidfd(int pidfd, int signal);
// Whether the process behind `pidfd` has exited (reaped or not).
[[nodiscard]] bool pidfd_exited(int pidfd);

}  // namespace keldora::runner
