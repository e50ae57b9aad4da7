/*
 * Creates the launch's secrets and decides from plain strings whether a request may proceed.
 * WebGuard fixes its token, host and origin at construction, and the page's address and the
 * upgrade check both rest on them. The one-time address has its own state: one_time_url stores a
 * nonce and its deadline, and redeem_nonce compares, clears and then checks the time. The free
 * functions hold no state; they read a socket's owner out of the kernel's table text and pick
 * values out of a query.
 */
#include "shell/web_guard.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace keldora::shell {

std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may deliver fewer bytes than asked, so each pass requests only the rest, and an
    // interrupted call is retried.
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secret there is no safe web mode; this cannot happen on a supported kernel.
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
  std::string out;
  // Two padded digits per byte keep the length at 32: byte 0x0a gives "0a", not "a".
  for (const unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

WebGuard::WebGuard(uint16_t port, std::string token)
    : token_(std::move(token)),
      host_(fmt::format("127.0.0.1:{}", port)),
      origin_(fmt::format("http://127.0.0.1:{}", port)) {}

std::string WebGuard::page_url() const {
  return fmt::format("{}/?token={}", origin_, token_);
}

std::string WebGuard::one_time_url(std::chrono::steady_clock::time_point now) {
  nonce_ = random_token();
  nonce_expires_ = now + kOpenNonceLifetime;
  return fmt::format("{}{}?nonce={}", origin_, kOpenPath, nonce_);
}

bool WebGuard::redeem_nonce(std::optional<std::string_view> nonce,
                            std::chrono::steady_clock::time_point now) {
  // The emptiness test matters once a nonce is spent: without it, "?nonce=" would equal the
  // cleared nonce_. A mismatch returns here and leaves the outstanding nonce usable.
  if (nonce_.empty() || !nonce || !constant_time_equal(*nonce, nonce_)) return false;
  // Cleared before the time is checked, so a match that comes too late is used up as well.
  nonce_.clear();
  return now < nonce_expires_;
}

bool WebGuard::host_allowed(std::optional<std::string_view> host) const {
  return host && *host == host_;
}

bool WebGuard::upgrade_allowed(std::optional<std::string_view> host,
                               std::optional<std::string_view> origin,
                               std::optional<std::string_view> token) const {
  const bool token_ok = token && constant_time_equal(*token, token_);
  return host_allowed(host) && origin && *origin == origin_ && token_ok;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Differences are gathered instead of returning at the first one, so the loop always runs the
    // full length.
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

std::string proc_net_tcp_address(std::array<uint8_t, 4> address, uint16_t port) {
  uint32_t native = 0;
  // Copying keeps the bytes in memory order: 127, 0, 0, 1 becomes 0x0100007F on a little-endian
  // machine.
  std::memcpy(&native, address.data(), sizeof native);
  return fmt::format("{:08X}:{:04X}", native, port);
}

std::optional<uid_t> tcp_socket_owner(std::string_view proc_net_tcp, std::string_view local,
                                      std::string_view remote) {
  std::optional<uid_t> owner;
  int matches = 0;
  while (!proc_net_tcp.empty()) {
    const auto end = proc_net_tcp.find('\n');
    std::string_view line = proc_net_tcp.substr(0, end);
    proc_net_tcp.remove_prefix(end == std::string_view::npos ? proc_net_tcp.size() : end + 1);
    // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
    std::string_view fields[8];
    size_t count = 0;
    while (count < 8) {
      // Columns are padded with runs of blanks, so a whole run counts as one separator.
      const auto start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const auto stop = line.find(' ');
      fields[count++] = line.substr(0, stop);
      line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
    }
    if (count < 8 || fields[1] != local || fields[2] != remote) continue;
    ++matches;
    const char* const last = fields[7].data() + fields[7].size();
    uid_t uid = 0;
    // The whole field must be a number: "10x" stops at the x and yields no owner, though the row
    // still counts as a match.
    const auto [stop, error] = std::from_chars(fields[7].data(), last, uid);
    owner = error == std::errc() && stop == last ? std::optional<uid_t>(uid) : std::nullopt;
  }
  return matches == 1 ? owner : std::nullopt;
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // Whole names are compared, so "tokens=abc" does not answer for "token". Without '=' the name
    // is the entire pair and the value is empty. The first match wins, and the result points into
    // the caller's query.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace keldora::shell
