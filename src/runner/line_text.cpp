#include "runner/line_text.hpp"

#include <cstdint>
#include <cstring>

#include "lib/json.hpp"

namespace keldora::runner {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Non-zero when some byte of `word` is zero (exact for "any", which is all we ask).
uint64_t has_zero_byte(uint64_t word) {
  return (word - kOnes) & ~word & kHighBits;
}

// Non-zero when some byte is >= 0x80, < 0x20, '"' or '\\': a byte JSON would escape or that
// UTF-8 validation must look at.
uint64_t needs_care(uint64_t word) {
  return (word & kHighBits) | ((word - kOnes * 0x20) & ~word & kHighBits) |
         has_zero_byte(word ^ (kOnes * '"')) | has_zero_byte(word ^ (kOnes * '\\'));
}

bool is_plain(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (; end - p >= 8; p += 8) {
    if (needs_care(load(p))) return false;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

bool is_ascii(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (; end - p >= 8; p += 8) {
    if (load(p) & kHighBits) return false;
  }
  for (; p < end; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

void append_json_line(std::string& out, std::string_view text) {
  if (!is_plain(text)) {
    append_json_string(out, text);
    return;
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

}  // namespace keldora::runner
