#pragma once
// The control socket's file: `keldora.sock` in the data directory, a Unix stream socket that only
// the owner's user can open. Both ends are close-on-exec.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "lib/unique_fd.hpp"

namespace keldora::control {

[[nodiscard]] std::filesystem::path socket_file_path(const std::filesystem::path& data_dir);

// Binds and listens on the socket file with `mode`, replacing a stale file. The socket is bound
// inside a fresh 0700 directory, given its mode there and only then renamed into place, so at no
// moment can anyone else reach a socket with a wider mode. Fails with a text.
[[nodiscard]] std::expected<UniqueFd, std::string> listen_on_socket_file(
    const std::filesystem::path& data_dir, mode_t mode);

// Connects to the socket file; fails with the errno (ENOENT or ECONNREFUSED: no owner listens).
[[nodiscard]] std::expected<UniqueFd, int> connect_to_socket_file(
    const std::filesystem::path& data_dir);

// Writes all of `data`; false when the other end is gone. Never raises SIGPIPE.
[[nodiscard]] bool write_all(int fd, std::string_view data);

}  // namespace keldora::control
