/*
 * Decides by text alone whether a URL may go to the system opener and whether it belongs to the
 * app's own origin.
 */
#include "shell/url_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "shell/app_info.hpp"

namespace keldora::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taken as unsigned char because tolower is undefined for negative values.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool is_openable_url(std::string_view url) {
  if (url.empty()) return false;
  if (std::ranges::any_of(url, [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return false;
  }
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = lower(url.substr(0, colon));
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (!rest.starts_with("//")) return false;
    // For "//host/a" the slash is at 6, so 4 characters remain: "host". Without a delimiter the
    // count is huge and substr stops at the end.
    const std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    const auto at = authority.rfind('@');
    const std::string_view host_port =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    return !host_port.empty() && host_port.front() != ':';
  }
  if (scheme == "mailto" || scheme == "tel") return !rest.empty();
  return false;
}

bool is_app_url(std::string_view url) {
  // The slash ends the origin, so a longer host or port that merely begins the same doesn't match.
  const std::string prefix = std::string(kAppOrigin) + "/";
  return url.size() >= prefix.size() && lower(url.substr(0, prefix.size())) == prefix;
}

}  // namespace keldora::shell
