#include "lib/utf8.hpp"

namespace keldora {
namespace {

// Length of the valid sequence starting at bytes[i], or 0 when invalid; then `*consumed_invalid`
// is the length of the maximal invalid subpart and `*truncated` tells whether the input merely
// ended inside a sequence that could still become valid. `*code_point`, when given, receives
// the decoded character. The second byte's range excludes overlong forms, surrogates and values
// past U+10FFFF, so a sequence that passes is a character.
size_t valid_sequence_at(std::string_view bytes, size_t i, size_t* consumed_invalid,
                         bool* truncated = nullptr, char32_t* code_point = nullptr) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) {
    if (code_point) *code_point = b0;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *consumed_invalid = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= bytes.size()) {
      *consumed_invalid = k;
      if (truncated) *truncated = true;
      return 0;
    }
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *consumed_invalid = k;
      return 0;
    }
    c = (c << 6) | (b & 0x3Fu);
  }
  if (code_point) *code_point = c;
  return len;
}

// Length of the white-space character that starts at text[i], or 0.
size_t white_space_at(std::string_view text, size_t i) {
  size_t bad = 0;
  char32_t c = 0;
  const size_t n = valid_sequence_at(text, i, &bad, nullptr, &c);
  return n > 0 && is_white_space(c) ? n : 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for ASCII runs.
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    if (i == bytes.size()) return true;
    size_t bad = 0;
    const size_t n = valid_sequence_at(bytes, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t n = valid_sequence_at(bytes, i, &bad);
    if (n > 0) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

size_t complete_prefix_length(std::string_view bytes) {
  // An incomplete sequence is at most 3 bytes long, so only the tail needs a look.
  const size_t start = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (size_t i = start; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) == 0x80) continue;
    if (b < 0x80) continue;
    size_t bad = 0;
    bool truncated = false;
    if (valid_sequence_at(bytes, i, &bad, &truncated) == 0 && truncated) return i;
  }
  return bytes.size();
}

size_t char_boundary_at_or_after(std::string_view text, size_t pos) {
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

char32_t next_code_point(std::string_view text, size_t* pos) {
  size_t bad = 0;
  char32_t c = 0;
  const size_t n = valid_sequence_at(text, *pos, &bad, nullptr, &c);
  if (n == 0) {
    *pos += bad;
    return 0xFFFD;
  }
  *pos += n;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character (white space is at most three bytes
    // long), then test it.
    size_t start = end - 1;
    while (start > begin && end - start < 3 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t n = white_space_at(text, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace keldora
