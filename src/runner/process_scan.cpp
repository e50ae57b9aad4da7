/*
 * Looks up processes and their details in /proc and wraps the pidfd calls that signal a process
 * and ask whether it has ended. The /proc file lookups go through read_small_file, and both
 * readers of a stat line split it with stat_fields, whose views point into the caller's string and
 * must not outlive it. A process can vanish between two steps, so a failed read is an ordinary
 * outcome: own_processes skips the entry and the lookups of a single pid return nothing.
 */
#include "runner/process_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace keldora::runner {
namespace {

// The whole text must be a positive decimal number: "42" gives 42, while "self", "42x" and "0"
// give nothing. This is how own_processes passes over the entries of /proc that are not processes.
std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The fields after "pid (comm) ", which may itself hold blanks and parentheses.
std::optional<std::vector<std::string_view>> stat_fields(const std::string& stat) {
  // Searching from the end finds the parenthesis that closes the name even if the name holds one:
  // "7 (a) b) S 1 7" gives "S", "1", "7".
  const size_t close = stat.rfind(')');
  // Without this check a text cut short right after the name would make substr throw.
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(stat).substr(close + 2);
  while (!rest.empty()) {
    const size_t blank = rest.find(' ');
    fields.push_back(rest.substr(0, blank));
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return fields;
}

}  // namespace

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    // Skipping the whole run of blanks means that no empty field comes out: " a  b" gives "a" and
    // "b".
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return out;
}

std::optional<std::string> read_small_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buffer[4096];
  // Files in /proc usually report a size of 0, so the end is found by reading until read returns
  // 0.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

std::vector<ProcessEntry> own_processes() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  const int proc_fd = ::dirfd(proc);
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid || *pid == self) continue;
    struct stat info;
    // fstatat also fails when the process ended after readdir named it; such an entry is skipped.
    if (::fstatat(proc_fd, entry->d_name, &info, 0) != 0 || info.st_uid != me) continue;
    const auto stat = read_small_file("/proc/" + std::string(entry->d_name) + "/stat");
    if (!stat) continue;
    const auto fields = stat_fields(*stat);
    // state, ppid, pgrp
    if (!fields || fields->size() < 3) continue;
    // A parent or group of 0 is refused by parse_pid and comes back as 0 through value_or below,
    // so 0 also stands for "unreadable".
    const auto ppid = parse_pid((*fields)[1]);
    const auto pgid = parse_pid((*fields)[2]);
    const std::string_view state = (*fields)[0];
    out.push_back({.pid = *pid,
                   .ppid = ppid.value_or(0),
                   .pgid = pgid.value_or(0),
                   .ended = state == "Z" || state == "X"});
  }
  ::closedir(proc);
  return out;
}

std::optional<unsigned long long> process_start_time(pid_t pid, bool live_only) {
  const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto fields = stat_fields(*stat);
  // starttime is field 22 of the file, the 20th after "pid (comm)"; the state is the first.
  if (!fields || fields->size() < 20) return std::nullopt;
  if (live_only && ((*fields)[0] == "Z" || (*fields)[0] == "X")) return std::nullopt;
  const std::string_view text = (*fields)[19];
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::string> environment_value(pid_t pid, std::string_view name) {
  const auto environment = start_environment(pid);
  if (!environment) return std::nullopt;
  return variable_in(*environment, name);
}

std::optional<std::string> start_environment(pid_t pid) {
  return read_small_file("/proc/" + std::to_string(pid) + "/environ");
}

std::optional<std::string> variable_in(std::string_view environment, std::string_view name) {
  std::string_view rest = environment;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    // The size check keeps the index in range, and the '=' stops a longer name from matching:
    // "PATH" does not match "PATHS=x". An entry "PATH=" gives an empty string, not nothing.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

int signal_pidfd(int pidfd, int signal) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : errno;
}

bool pidfd_exited(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  for (;;) {
    // A timeout of 0 only asks for the present state. A pidfd turns readable once its process
    // exits, even before it is reaped.
    const int ready = ::poll(&fd, 1, 0);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace keldora::runner
