#include "git/git_text.hpp"

#include <locale.h>
#include <wctype.h>

namespace keldora::git {
namespace {

// glibc's C.UTF-8 carries the Unicode character classes and case mappings; the process-wide
// locale stays untouched. Without it (a stripped system) only ASCII is classified and mapped.
locale_t unicode_locale() {
  static const locale_t kLocale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return kLocale;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (c == 0xFFFD) return false;
  const locale_t locale = unicode_locale();
  return locale != locale_t{} && ::iswalnum_l(static_cast<wint_t>(c), locale) != 0;
}

std::string lowercase(std::string_view text) {
  const locale_t locale = unicode_locale();
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = next_code_point(text, &pos);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    } else if (c == 0x130) {
      // The one code point whose full lowercase form is two: i with a combining dot above.
      // (Context rules such as a word-final sigma are left out: they only matter for sorting.)
      out += "i\u0307";
    } else if (c == 0xFFFD && text.substr(start, pos - start) != "\uFFFD") {
      out += text.substr(start, pos - start);  // invalid bytes sort as themselves
    } else if (locale != locale_t{}) {
      append_utf8(out, static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), locale)));
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace keldora::git
