/*
 * Finds which process listens on a TCP port by joining two views of /proc on the socket inode. The
 * kernel's socket tables give the inodes that listen on the port, and each process's descriptor
 * links give the inodes it holds; the first process with one in common is reported with its name
 * and service marker. These are separate reads, so a socket can close or a process exit between
 * them.
 */
#include "runner/port_holder.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/process_scan.hpp"
#include "runner/service_marker.hpp"

namespace keldora::runner {

// Socket inode → port of every TCP socket in LISTEN state (IPv4 and IPv6).
std::unordered_map<uint64_t, uint16_t> listening_sockets() {
  std::unordered_map<uint64_t, uint16_t> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto text = read_small_file(file);
    if (!text) continue;
    std::string_view rest = *text;
    bool header = true;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      if (std::exchange(header, false)) continue;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      const auto fields = words(line);
      // Ten fields are needed because the inode is read from index 9; state 0A is LISTEN.
      if (fields.size() < 10 || fields[3] != "0A") continue;
      const size_t colon = fields[1].rfind(':');
      if (colon == std::string_view::npos) continue;
      // The port is hexadecimal after the last colon: 0100007F:1F90 gives 8080.
      const auto port = number<uint16_t>(fields[1].substr(colon + 1), 16);
      const auto inode = number<uint64_t>(fields[9]);
      if (port && inode && *inode != 0) out.emplace(*inode, *port);
    }
  }
  return out;
}

// Adds to `out` without clearing it; a process whose descriptors cannot be listed adds nothing.
void add_socket_inodes(pid_t pid, std::unordered_set<uint64_t>& out) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) return;
  const int fd = ::dirfd(directory);
  char target[64];
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const ssize_t n = ::readlinkat(fd, entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with(']')) continue;
    // For socket:[12345], 14 characters, this takes 5 from offset 8: 12345.
    if (const auto inode = number<uint64_t>(link.substr(8, link.size() - 9))) out.insert(*inode);
  }
  ::closedir(directory);
}

// Nothing means no listener; a holder with no process filled in means the port is taken but its
// owner was not found.
std::optional<PortHolder> port_holder(uint16_t port) {
  std::unordered_set<uint64_t> wanted;
  for (const auto& [inode, listening_port] : listening_sockets()) {
    if (listening_port == port) wanted.insert(inode);
  }
  if (wanted.empty()) return std::nullopt;
  PortHolder holder;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holder;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = number<pid_t>(entry->d_name);
    if (!pid) continue;
    std::unordered_set<uint64_t> held;
    add_socket_inodes(*pid, held);
    bool holds = false;
    for (const uint64_t inode : held) holds = holds || wanted.contains(inode);
    if (!holds) continue;
    holder.pid = *pid;
    auto comm = read_small_file("/proc/" + std::to_string(*pid) + "/comm");
    if (comm && comm->ends_with('\n')) comm->pop_back();
    holder.name = comm.value_or("");
    holder.marker = environment_value(*pid, kMarkerVariable);
    // Processes sharing an inherited socket all match, so directory order decides which is
    // reported.
    break;
  }
  ::closedir(proc);
  return holder;
}

}  // namespace keldora::runner
