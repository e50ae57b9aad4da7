#include "db/text.hpp"

#include "lib/json.hpp"
#include "lib/utf8.hpp"

namespace keldora::db {
namespace {

bool ascii_space(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// Byte length of the white-space character that `text` starts with, 0 when it starts otherwise.
size_t leading_space_length(std::string_view t) {
  if (t.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(t[i]); };
  if (ascii_space(b(0))) return 1;
  if (t.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (t.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000–U+200A, U+2028, U+2029, U+202F
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the white-space character that `text` ends with, 0 otherwise.
size_t trailing_space_length(std::string_view t) {
  if (t.empty()) return 0;
  if (ascii_space(static_cast<unsigned char>(t.back()))) return 1;
  for (size_t n : {size_t{2}, size_t{3}}) {
    if (t.size() >= n && leading_space_length(t.substr(t.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  while (size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

std::string clean_text(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(trim_unicode(text));
  return std::string(trim_unicode(decode_lossy(text)));
}

std::optional<std::string> clean_optional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string cleaned = clean_text(*text);
  if (cleaned.empty()) return std::nullopt;
  return cleaned;
}

std::vector<std::string> clean_commands(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& command : commands) {
    std::string cleaned = clean_text(command);
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

std::string encode_string_list(const std::vector<std::string>& items) {
  return to_json_text(Json(items));
}

namespace {

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The common case without a JSON library: a list whose strings hold no escapes, as the store
// itself writes them. nullopt means "not this simple", not "invalid".
std::optional<std::vector<std::string>> decode_simple_list(std::string_view text) {
  size_t i = 0;
  const auto skip_space = [&] {
    while (i < text.size() && json_space(text[i])) ++i;
  };
  skip_space();
  if (i == text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string> out;
  skip_space();
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i == text.size() || text[i] != '"') return std::nullopt;
      const size_t start = ++i;
      while (i < text.size() && text[i] != '"') {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c < 0x20) return std::nullopt;
        ++i;
      }
      if (i == text.size()) return std::nullopt;
      out.emplace_back(text.substr(start, i - start));
      ++i;
      skip_space();
      if (i < text.size() && text[i] == ',') {
        ++i;
        skip_space();
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_space();
  if (i != text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> decode_string_list(std::string_view text) {
  // JSON text is UTF-8; the library refuses anything else, and so does the fast path.
  if (!is_valid_utf8(text)) return std::nullopt;
  if (auto simple = decode_simple_list(text)) return simple;
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return std::nullopt;  // a parse failure is `discarded`, not an array
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace keldora::db
