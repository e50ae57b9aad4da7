/*
 * Builds the policy text and the list of extra origins that goes into its connect-src directive.
 * The list starts as the embedded connect-src.txt, is split at white space and keeps only tokens
 * that pass is_web_origin. content_security_policy does no such filtering and inserts its
 * arguments as given, so a list from a file goes through connect_origins_from first.
 */
#include "shell/csp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "shell/assets.hpp"

namespace keldora::shell {
namespace {

// Leaves out "*", ";", "/", "@" and brackets, so wildcards, added directives, paths, user names
// and IPv6 addresses all fail the host check.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// "http://host" or "https://host:port", host a name or an IPv4 address; nothing else.
bool is_web_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else {
    return false;
  }
  const size_t colon = rest.find(':');
  // Without a colon the count is npos, which takes all of the rest.
  const std::string_view host = rest.substr(0, colon);
  if (host.empty() || !std::ranges::all_of(host, is_host_char)) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = rest.substr(colon + 1);
  // Five digits at most keep std::stoi from overflowing; 99999 passes here and is refused by the
  // range check below.
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, is_digit)) return false;
  return std::stoi(std::string(port)) <= 65535;
}

}  // namespace

std::string connect_origins_from(std::string_view file_text) {
  std::vector<std::string_view> kept;
  size_t pos = 0;
  while (pos < file_text.size()) {
    const size_t start = file_text.find_first_not_of(" \t\r\n", pos);
    if (start == std::string_view::npos) break;
    // The last token may have no white space after it; npos then becomes the end of the text.
    const size_t end = std::min(file_text.find_first_of(" \t\r\n", start), file_text.size());
    const std::string_view token = file_text.substr(start, end - start);
    // A bad token is dropped alone and the others stay, in file order, with repeats removed.
    if (is_web_origin(token) && std::ranges::find(kept, token) == kept.end()) {
      kept.push_back(token);
    }
    pos = end;
  }
  return fmt::format("{}", fmt::join(kept, " "));
}

std::string configured_connect_origins() {
  const auto file = find_asset(page_files(), "/connect-src.txt");
  return file ? connect_origins_from(file->data) : std::string{};
}

std::string content_security_policy(std::string_view connect_extra,
                                    std::string_view websocket_origin) {
  std::string connect = "'self'";
  for (const std::string_view extra : {websocket_origin, connect_extra}) {
    // Skipping empty texts avoids stray spaces after 'self'.
    if (!extra.empty()) fmt::format_to(std::back_inserter(connect), " {}", extra);
  }
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; "
      "worker-src 'self' blob:; connect-src {}; object-src 'none'; base-uri 'none'; "
      "form-action 'none'; frame-ancestors 'none'",
      connect);
}

}  // namespace keldora::shell
