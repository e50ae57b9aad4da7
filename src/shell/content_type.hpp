#pragma once
// Content types of the embedded page's files, by extension. Text types carry their charset so
// the web view never guesses (and, with nosniff, never reinterprets) a file.
#include <string_view>

namespace keldora::shell {

// "application/octet-stream" for anything unknown.
[[nodiscard]] std::string_view content_type_for(std::string_view path);

}  // namespace keldora::shell
