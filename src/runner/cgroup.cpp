/*
 * Finds, reads and changes version 2 control groups through their file system. The kernel names a
 * cgroup by its path in the hierarchy while the file operations need a directory, so the mount
 * table is used to translate: `own_cgroup_directory` one way, `cgroup_path_of` the other. No state
 * is kept between calls, so an answer may be out of date by the time it is used. Taking a group
 * down has an order: `kill_cgroup`, then waiting until `cgroup_populated` is false, then
 * `remove_cgroup`, as the kernel refuses to remove a group that still has processes.
 */
#include "runner/cgroup.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "lib/unique_fd.hpp"
#include "runner/process_scan.hpp"

namespace keldora::runner {
namespace {

namespace fs = std::filesystem;

// A mount may show only part of the hierarchy, so both fields are needed to translate: with root
// "/a" mounted at "/mnt", the cgroup "/a/b" is the directory "/mnt/b".
struct Cgroup2Mount {
  std::string root;  // the hierarchy path the mount shows (usually "/")
  fs::path mount_point;
};

// /proc/self/mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      const auto [end, error] =
          std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      // All three digits must be octal: "\040" becomes a blank (value 32), while a backslash
      // followed by anything else is kept as it stands.
      if (error == std::errc() && end == field.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Runs of blanks give no empty fields. The results are views into `line`, so its text must outlive
// them.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const size_t blank = line.find(' ');
    if (blank != 0) fields.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return fields;
}

std::vector<Cgroup2Mount> cgroup2_mounts() {
  std::vector<Cgroup2Mount> out;
  const auto text = read_small_file("/proc/self/mountinfo");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const auto fields = split_blanks(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // id parent dev root mount-point options [optional...] - type source super-options
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // The number of optional fields varies, so the type is found from the "-", searched from index
    // 6: with one optional field the dash is at 7 and the type at 8.
    if (fields.size() < 5 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
    out.push_back(
        {.root = unescape_mount_field(fields[3]), .mount_point = unescape_mount_field(fields[4])});
  }
  return out;
}

// The "0::" path of a /proc/PID/cgroup text.
std::optional<std::string> unified_path(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return std::nullopt;
}

// `path` below `root` ("/a/b" below "/a" is "b"); nothing when it is not below it.
std::optional<std::string> below(std::string_view path, std::string_view root) {
  // The root already ends in its slash, so the separator check below would wrongly turn down "/a".
  if (root == "/") return std::string(path.substr(path.starts_with('/') ? 1 : 0));
  if (path == root) return std::string();
  // The character after the prefix must be a slash, or "/ab" would count as below "/a".
  if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') {
    return std::nullopt;
  }
  return std::string(path.substr(root.size() + 1));
}

std::optional<std::string> read_cgroup_file(const fs::path& file) {
  return read_small_file(file.string());
}

// The value of `key` in a flat-keyed cgroup file ("key value" lines).
std::optional<uint64_t> keyed_value(const std::string& text, std::string_view key) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // The blank right after the key makes it match whole: "usage" does not find "usage_usec 5".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      const std::string_view number = line.substr(key.size() + 1);
      uint64_t value = 0;
      const auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), value);
      if (error == std::errc()) return value;
      return std::nullopt;
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return std::nullopt;
}

// Adds a group's own processes before those of its children. The walk is no snapshot: a process
// that forks or moves meanwhile may be missed or listed twice.
void collect_processes(const fs::path& directory, std::vector<pid_t>& out, int depth) {
  if (const auto text = read_cgroup_file(directory / "cgroup.procs")) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      pid_t pid = 0;
      // The kernel shows 0 for a process outside the reader's pid namespace; passed on to kill(),
      // 0 would mean the caller's own group.
      if (std::from_chars(line.data(), line.data() + line.size(), pid).ec == std::errc() &&
          pid > 0) {
        out.push_back(pid);
      }
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  // A service cannot nest deeply by accident; the bound only guards against a runaway.
  if (depth >= 32) return;
  for (const auto& child : child_cgroups(directory)) collect_processes(child, out, depth + 1);
}

// Children go first, as rmdir refuses a cgroup that still has some. A failure does not stop the
// siblings from being tried.
int remove_below(const fs::path& directory, int depth) {
  int first_error = 0;
  if (depth < 32) {
    for (const auto& child : child_cgroups(directory)) {
      const int error = remove_below(child, depth + 1);
      if (first_error == 0) first_error = error;
    }
  }
  // A group already gone counts as removed. A child's error is kept over the parent's, which
  // merely follows from it.
  if (::rmdir(directory.c_str()) != 0 && errno != ENOENT && first_error == 0) first_error = errno;
  return first_error;
}

}  // namespace

// Returns a finished list, so that callers may remove the children while going through it. A
// directory that cannot be read gives an empty one.
std::vector<fs::path> child_cgroups(const fs::path& directory) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code type_error;
    if (it->is_directory(type_error)) out.push_back(it->path());
  }
  return out;
}

std::optional<std::string> cgroup_of(pid_t pid) {
  const auto text = read_small_file("/proc/" + std::to_string(pid) + "/cgroup");
  if (!text) return std::nullopt;
  if (auto path = unified_path(*text)) return path;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without a "0::" line the result is the whole line, number and all, and failing that the
    // whole text: good for comparing, but not a path.
    if (line.find(":name=systemd:") != std::string_view::npos) return std::string(line);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return *text;
}

std::optional<fs::path> own_cgroup_directory() {
  const auto text = read_small_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  const auto path = unified_path(*text);
  if (!path) return std::nullopt;
  for (const auto& mount : cgroup2_mounts()) {
    // `below` returns no leading slash; with one, the `/` operator would drop the mount point and
    // yield the bare cgroup path.
    if (auto relative = below(*path, mount.root)) return mount.mount_point / *relative;
  }
  return std::nullopt;
}

std::optional<std::string> cgroup_path_of(const fs::path& directory) {
  std::error_code error;
  // Symbolic links are resolved because mount points are compared as text; the last parts of the
  // path need not exist.
  const fs::path absolute = fs::weakly_canonical(directory, error);
  if (error) return std::nullopt;
  const Cgroup2Mount* best = nullptr;
  std::string best_relative;
  // Kept in a variable because `best` points into it after the loop.
  const auto mounts = cgroup2_mounts();
  for (const auto& mount : mounts) {
    const auto relative = below(absolute.string(), mount.mount_point.string());
    if (!relative) continue;
    // With one mount inside another, the longest mount point is the one that really holds the
    // directory.
    if (best == nullptr || mount.mount_point.string().size() > best->mount_point.string().size()) {
      best = &mount;
      best_relative = *relative;
    }
  }
  if (best == nullptr) return std::nullopt;
  std::string path = best->root;
  if (!best_relative.empty()) {
    // Root "/" and "b" give "/b"; root "/a" and "b" give "/a/b".
    if (!path.ends_with('/')) path += '/';
    path += best_relative;
  }
  return path;
}

bool is_writable_cgroup(const fs::path& directory) {
  struct statfs info;
  if (::statfs(directory.c_str(), &info) != 0 || info.f_type != CGROUP2_SUPER_MAGIC) return false;
  // Creating children needs write access to the directory, moving processes in needs it to
  // `cgroup.procs`.
  return ::access(directory.c_str(), W_OK) == 0 &&
         ::access((directory / "cgroup.procs").c_str(), W_OK) == 0;
}

int write_cgroup_file(const fs::path& file, std::string_view text) {
  // Without O_CREAT, a missing control file is reported as ENOENT, which `kill_cgroup` relies on.
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return errno;
  for (;;) {
    const ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // The kernel takes each write as one request, so the rest of a short write is not sent
    // separately but reported as EIO.
    return static_cast<size_t>(n) == text.size() ? 0 : EIO;
  }
}

int make_cgroup(const fs::path& directory) {
  // Success does not tell whether the group is new. Only the last level is made; the parent must
  // exist.
  if (::mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST) return 0;
  return errno;
}

bool enable_controller(const fs::path& directory, std::string_view controller) {
  const auto has = [&](const char* file) {
    const auto text = read_cgroup_file(directory / file);
    if (!text) return false;
    std::string words = *text;
    // The last word ends in a newline, which would keep "memory\n" from matching "memory".
    // Comparing whole words keeps "cpu" from matching "cpuset".
    for (char& c : words) c = c == '\n' ? ' ' : c;
    for (const auto word : split_blanks(words)) {
      if (word == controller) return true;
    }
    return false;
  };
  // `cgroup.subtree_control` lists what the children already get, `cgroup.controllers` what could
  // be passed on to them.
  if (has("cgroup.subtree_control")) return true;
  if (!has("cgroup.controllers")) return false;
  // Appended rather than concatenated: GCC 12 flags `"+" + std::string` at -O2 (-Wrestrict).
  std::string enable = "+";
  enable += controller;
  return write_cgroup_file(directory / "cgroup.subtree_control", enable) == 0;
}

std::vector<pid_t> cgroup_processes(const fs::path& directory) {
  std::vector<pid_t> out;
  collect_processes(directory, out, 0);
  return out;
}

bool cgroup_populated(const fs::path& directory) {
  const auto text = read_cgroup_file(directory / "cgroup.events");
  // A group that is gone or unreadable counts as empty, so a caller waiting for its end does not
  // wait forever.
  if (!text) return false;
  return keyed_value(*text, "populated").value_or(0) != 0;
}

int kill_cgroup(const fs::path& directory) {
  // The kernel kills the processes of the whole subtree, but they may still be ending when this
  // returns. ENOENT with the directory still there means that the group has no `cgroup.kill`, and
  // is returned.
  const int error = write_cgroup_file(directory / "cgroup.kill", "1");
  // A cgroup removed meanwhile has nothing left to kill.
  if (error == ENOENT && ::access(directory.c_str(), F_OK) != 0) return 0;
  return error;
}

int remove_cgroup(const fs::path& directory) {
  return remove_below(directory, 0);
}

std::optional<uint64_t> cgroup_cpu_usec(const fs::path& directory) {
  const auto text = read_cgroup_file(directory / "cpu.stat");
  if (!text) return std::nullopt;
  // A running total in microseconds; a load figure needs the difference of two readings.
  return keyed_value(*text, "usage_usec");
}

std::optional<uint64_t> cgroup_memory_bytes(const fs::path& directory) {
  // The file is there only while the parent passes the memory controller on (see
  // `enable_controller`); otherwise there is no value, rather than 0.
  const auto text = read_cgroup_file(directory / "memory.current");
  if (!text) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

}  // namespace keldora::runner
