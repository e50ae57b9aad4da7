#include "shell/csp.hpp"

#include <fmt/format.h>

#ifndef KELDORA_PAGE_CONNECT_SRC
#define KELDORA_PAGE_CONNECT_SRC ""
#endif

namespace keldora::shell {

std::string_view configured_connect_origins() {
  return KELDORA_PAGE_CONNECT_SRC;
}

std::string content_security_policy(std::string_view connect_extra,
                                    std::string_view websocket_origin) {
  std::string connect = "'self'";
  for (const std::string_view extra : {websocket_origin, connect_extra}) {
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
