/*
 * Checks by code point whether a text can stay bare, but quotes byte by byte, which keeps UTF-8
 * characters whole because none of their bytes in a multi-byte sequence equals an apostrophe.
 */
#include "git/shell_escape.hpp"

#include "git/git_text.hpp"

namespace keldora::git {
namespace {

bool needs_no_quotes(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, &pos);
    if (c == '-' || c == '.' || c == '/' || c == '_') continue;
    if (!is_letter_or_digit(c)) return false;
  }
  return true;
}

}  // namespace

std::string shell_escape(std::string_view text) {
  // The check below would pass an empty text bare, and the shell would see no word.
  if (text.empty()) return "''";
  if (needs_no_quotes(text)) return std::string(text);
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped apostrophe and reopens them: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace keldora::git
