#pragma once
// Fast paths for the per-line work of a chatty service: nearly every output line is plain
// printable ASCII, which needs neither UTF-8 repair nor JSON escapes. These checks look at eight
// bytes at a time and hand anything else to the general (byte-by-byte) helpers in lib.
#include <string>
#include <string_view>

namespace keldora::runner {

// Whether every byte is below 0x80 (and so the text is valid UTF-8).
[[nodiscard]] bool is_ascii(std::string_view text);

// Appends `text` as a JSON string literal, exactly as append_json_string does (invalid UTF-8
// becomes U+FFFD), copying a line that needs no escape in one piece.
void append_json_line(std::string& out, std::string_view text);

}  // namespace keldora::runner
