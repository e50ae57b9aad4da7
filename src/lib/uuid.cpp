/*
 * Makes random UUIDs with libuuid; the simple form is the hyphenated one without its dashes.
 */
#include "lib/uuid.hpp"

#include <uuid/uuid.h>

#include <algorithm>

namespace keldora {

std::string uuid_v4_hyphenated() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters and the closing NUL.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

std::string uuid_v4_simple() {
  std::string text = uuid_v4_hyphenated();
  std::erase(text, '-');
  return text;
}

}  // namespace keldora
