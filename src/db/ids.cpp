/*
 * Derives an identifier from a name: the plain slug if it is free, then a stem with random
 * suffixes, and finally a full UUID. The caller's `taken` is asked about each candidate except
 * that last one.
 */
#include "db/ids.hpp"

#include "db/database.hpp"
#include "db/text.hpp"
#include "lib/utf8.hpp"
#include "lib/uuid.hpp"

namespace keldora::db {

std::string slugify(std::string_view name) {
  std::string out;
  bool last_was_dash = false;
  // Every byte of a multi-byte UTF-8 character is >= 0x80, so walking bytes skips non-ASCII
  // characters exactly as walking characters would.
  for (const char c : trim_whitespace(name)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      last_was_dash = false;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      last_was_dash = false;
    } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      // A dash needs output before it and no dash just before, so "a - b" gives "a-b".
      if (!out.empty() && !last_was_dash) {
        out.push_back('-');
        last_was_dash = true;
      }
    }
  }
  // Runs were already cut to one dash, so a single pop is enough.
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string short_id() {
  return uuid_v4_simple().substr(0, 6);
}

std::string choose_id(std::string_view name, const IdRule& rule,
                      const std::function<bool(const std::string&)>& taken) {
  const std::string base = slugify(name);
  if (!base.empty() && !taken(base)) return base;
  // The name "!!!" has no slug, so its candidates start with the rule's prefix, as in
  // "prj-3fa9c1".
  const std::string stem = base.empty() ? std::string(rule.prefix) : base;
  for (int i = 0; i < rule.attempts; ++i) {
    std::string candidate = stem + "-" + short_id();
    if (!taken(candidate)) return candidate;
  }
  return std::string(rule.prefix) + "-" + uuid_v4_simple();
}

}  // namespace keldora::db
