#include "shell/web_guard.hpp"

#include <sys/random.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace keldora::shell {

std::string random_token() {
  std::array<unsigned char, 16> bytes{};
  size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a secret there is no safe web mode; this cannot happen on a supported kernel.
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
  std::string out;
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
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace keldora::shell
