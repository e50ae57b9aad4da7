#pragma once
// Which URLs leave the application for the user's default handlers. The page may ask to open
// links, but only to web pages, mail and phone: never files, custom handlers or scripts.
#include <string_view>

namespace keldora::shell {

// True for well-formed `http:`, `https:`, `mailto:` and `tel:` URLs (scheme case-insensitive).
// http(s) must name a host; control characters and blanks anywhere refuse the URL.
[[nodiscard]] bool is_openable_url(std::string_view url);

// True when `url` is a document of the embedded page (`keldora://app/...`).
[[nodiscard]] bool is_app_url(std::string_view url);

}  // namespace keldora::shell
