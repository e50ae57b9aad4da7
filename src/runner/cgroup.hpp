#pragma once
// Reading and writing cgroup v2 directories, and telling which cgroup a process is in. The
// service runner puts each run of a service in a cgroup of its own when it has a delegated
// subtree (service_cgroups.hpp); these are the file operations behind that. Every function reads
// or writes the cgroup file system at the moment it is called; nothing is cached, no thread.
//
// Errors are errno values. A cgroup that is gone reads as empty (no processes, not populated).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldora::runner {

// Which cgroup `pid` is in, as one comparable text: its cgroup v2 path ("0::" line of
// /proc/PID/cgroup) when it has one, else its systemd hierarchy line (a system with cgroup v1
// only), else the whole file. Nothing when the process is gone or the file cannot be read.
[[nodiscard]] std::optional<std::string> cgroup_of(pid_t pid);

// The cgroup v2 directory this process is in (the cgroup2 mount plus its "0::" path); nothing
// without cgroup v2.
[[nodiscard]] std::optional<std::filesystem::path> own_cgroup_directory();

// What cgroup_of reports for a process in `directory`, a directory of a cgroup2 mount: its path
// below the hierarchy's root. Nothing when `directory` is on no cgroup2 mount.
[[nodiscard]] std::optional<std::string> cgroup_path_of(const std::filesystem::path& directory);

// Whether `directory` is a cgroup v2 directory whose processes this user may move.
[[nodiscard]] bool is_writable_cgroup(const std::filesystem::path& directory);

// Writes `text` to a cgroup file; 0 or an errno value.
int write_cgroup_file(const std::filesystem::path& file, std::string_view text);

// Creates a child cgroup; an existing one is success. 0 or an errno value.
int make_cgroup(const std::filesystem::path& directory);

// Enables `controller` for the children of `directory` when `directory` offers it. Returns
// whether it is enabled afterwards.
bool enable_controller(const std::filesystem::path& directory, std::string_view controller);

// The cgroups directly below `directory`.
[[nodiscard]] std::vector<std::filesystem::path> child_cgroups(
    const std::filesystem::path& directory);

// The processes of `directory` and of every cgroup below it.
[[nodiscard]] std::vector<pid_t> cgroup_processes(const std::filesystem::path& directory);

// Whether `directory` or a cgroup below it has a live process ("populated 1" in cgroup.events).
[[nodiscard]] bool cgroup_populated(const std::filesystem::path& directory);

// SIGKILL to every process of `directory` and below, through cgroup.kill (Linux 5.14+). 0 or an
// errno value; ENOENT when the kernel has no cgroup.kill.
int kill_cgroup(const std::filesystem::path& directory);

// Removes `directory` and the cgroups below it, deepest first. 0 or the first errno value
// (EBUSY while a process lives in one); a directory that is gone is success.
int remove_cgroup(const std::filesystem::path& directory);

// CPU time used by everything in `directory` since it was made, in microseconds (cpu.stat).
[[nodiscard]] std::optional<uint64_t> cgroup_cpu_usec(const std::filesystem::path& directory);
// Memory charged to `directory` in bytes (memory.current); nothing when the memory controller is
// not enabled for it.
[[nodiscard]] std::optional<uint64_t> cgroup_memory_bytes(const std::filesystem::path& directory);

}  // namespace keldora::runner
