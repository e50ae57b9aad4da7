#pragma once
// Who may talk to web mode's server. Any web site open in the user's browser can reach a loopback
// port, so every request must name our exact address (no DNS rebinding) and the bridge's
// WebSocket additionally needs our own origin (no cross-site use) and this launch's secret token.
// Pure checks; the server applies them before a handler runs.
//
// The browser Keldora opens never gets the token on its command line, which every local user can
// read (/proc/PID/cmdline, for as long as that browser runs): it gets a one-time address,
// `kOpenPath` with a nonce, which the server swaps once, within `kOpenNonceLifetime` and only for
// a connection of our own user (`tcp_socket_owner`), for the page's address with the token.
// Main thread only.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldora::shell {

inline constexpr std::string_view kOpenPath = "/__keldora/open";
inline constexpr std::chrono::seconds kOpenNonceLifetime{60};

// 128 random bits as 32 lower-case hex digits, from the kernel's generator.
[[nodiscard]] std::string random_token();

class WebGuard {
 public:
  WebGuard(uint16_t port, std::string token);

  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] const std::string& origin() const { return origin_; }  // http://127.0.0.1:PORT
  [[nodiscard]] std::string page_url() const;                          // origin + "/?token=..."

  // A new one-time address, origin + kOpenPath + "?nonce=N" (N: 128 random bits), good until
  // `now` + kOpenNonceLifetime; it replaces an earlier one.
  [[nodiscard]] std::string one_time_url(std::chrono::steady_clock::time_point now);
  // True when `nonce` is the outstanding one and still fresh; a match uses it up.
  [[nodiscard]] bool redeem_nonce(std::optional<std::string_view> nonce,
                                  std::chrono::steady_clock::time_point now);

  // The Host header must be exactly "127.0.0.1:PORT".
  [[nodiscard]] bool host_allowed(std::optional<std::string_view> host) const;
  // The WebSocket upgrade: allowed Host, Origin equal to ours, and the token.
  [[nodiscard]] bool upgrade_allowed(std::optional<std::string_view> host,
                                     std::optional<std::string_view> origin,
                                     std::optional<std::string_view> token) const;

 private:
  std::string token_;
  std::string host_;
  std::string origin_;
  std::string nonce_;  // empty: none outstanding
  std::chrono::steady_clock::time_point nonce_expires_;
};

// An IPv4 TCP endpoint as /proc/net/tcp writes it: the address's four bytes (network order) read
// as one native number, and the port, in upper-case hex ("0100007F:B8F8" on x86).
[[nodiscard]] std::string proc_net_tcp_address(std::array<uint8_t, 4> address, uint16_t port);

// The uid of the socket whose local end is `local` and whose remote end is `remote` in the text of
// /proc/net/tcp (endpoints as proc_net_tcp_address writes them); nothing unless exactly one
// socket matches. For a connection to our server, `local` is the client's end: the owner of the
// process that connected.
[[nodiscard]] std::optional<uid_t> tcp_socket_owner(std::string_view proc_net_tcp,
                                                    std::string_view local,
                                                    std::string_view remote);

// Compares in time independent of where the texts differ.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

// The value of `name` in a URL query ("a=1&token=x"), percent-decoding not applied (our tokens are
// hex). nullopt when absent.
[[nodiscard]] std::optional<std::string_view> query_value(std::string_view query,
                                                          std::string_view name);

}  // namespace keldora::shell
