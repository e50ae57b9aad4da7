#pragma once
// Who may talk to web mode's server. Any web site open in the user's browser can reach a loopback
// port, so every request must name our exact address (no DNS rebinding) and the bridge's
// WebSocket additionally needs our own origin (no cross-site use) and this launch's secret token.
// Pure checks; the server applies them before a handler runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace keldora::shell {

// 128 random bits as 32 lower-case hex digits, from the kernel's generator.
[[nodiscard]] std::string random_token();

class WebGuard {
 public:
  WebGuard(uint16_t port, std::string token);

  [[nodiscard]] const std::string& token() const { return token_; }
  [[nodiscard]] const std::string& origin() const { return origin_; }  // http://127.0.0.1:PORT
  [[nodiscard]] std::string page_url() const;                          // origin + "/?token=..."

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
};

// Compares in time independent of where the texts differ.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

// The value of `name` in a URL query ("a=1&token=x"), percent-decoding not applied (our tokens are
// hex). nullopt when absent.
[[nodiscard]] std::optional<std::string_view> query_value(std::string_view query,
                                                          std::string_view name);

}  // namespace keldora::shell
