#pragma once
// Who listens on a TCP port of this machine, from /proc: the LISTEN sockets of /proc/net/tcp and
// tcp6 (every user's), and the processes whose descriptors are those sockets (only this user's
// can be read). Read only when asked; any thread.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace keldora::runner {

// Socket inode → port of every TCP socket in LISTEN state (IPv4 and IPv6).
[[nodiscard]] std::unordered_map<uint64_t, uint16_t> listening_sockets();

// Adds the inodes of the sockets `pid` holds open.
void add_socket_inodes(pid_t pid, std::unordered_set<uint64_t>& out);

struct PortHolder {
  std::optional<pid_t> pid;  // nothing when the listener's process cannot be seen (another user's)
  std::string name;          // its /proc/PID/comm
  std::optional<std::string> marker;  // the Keldora service marker it was started with
};

// Whoever listens on `port`; nothing when nobody does.
[[nodiscard]] std::optional<PortHolder> port_holder(uint16_t port);

}  // namespace keldora::runner
