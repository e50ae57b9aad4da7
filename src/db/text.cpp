/*
 * Turns user-typed text and structured values into the text kept in the store's columns, and reads
 * those columns back. Encoders build a JSON value and write it out as text. Decoders first check
 * for UTF-8, then parse with exceptions off, so a malformed column becomes an empty result instead
 * of a throw. String lists first try a small hand-written scanner and fall back to the JSON
 * library.
 */
#include "db/text.hpp"

#include "lib/json.hpp"
#include "lib/utf8.hpp"

namespace keldora::db {

std::string clean_text(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(trim_whitespace(text));
  return std::string(trim_whitespace(decode_lossy(text)));
}

// An absent text and a blank one end up the same: "  " gives nullopt, " a " gives "a".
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

// Just the four characters JSON allows between tokens. std::isspace would also take vertical tab
// and form feed, letting the scanner accept text the library refuses.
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
  // The loop below demands a string first, so an empty list needs its own branch.
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i == text.size() || text[i] != '"') return std::nullopt;
      // In ["a"], start is 2 and the scan stops at 3, so substr(2, 1) yields a.
      const size_t start = ++i;
      while (i < text.size() && text[i] != '"') {
        const auto c = static_cast<unsigned char>(text[i]);
        // The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would compare
        // as negative and look like control characters.
        if (c == '\\' || c < 0x20) return std::nullopt;
        ++i;
      }
      if (i == text.size()) return std::nullopt;
      out.emplace_back(text.substr(start, i - start));
      ++i;
      skip_space();
      if (i < text.size() && text[i] == ',') {
        ++i;
        // The loop then requires a quote, so ["a",] is not taken here.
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
  // An empty list is still an engaged optional, so [] returns here too.
  if (auto simple = decode_simple_list(text)) return simple;
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return std::nullopt;  // a parse failure is `discarded`, not an array
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // One wrong item voids the list: ["a",1] gives nullopt, not ["a"].
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string encode_env(const EnvMap& env) {
  // Starting from an object makes an empty map encode as {} rather than null.
  Json out = Json::object();
  for (const auto& [key, value] : env) out[key] = value;
  return to_json_text(out);
}

EnvMap decode_env(std::string_view text) {
  EnvMap out;
  if (!is_valid_utf8(text)) return out;
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return out;
  for (const auto& [key, item] : value.items()) {
    // Drops the entries already read, so a partial environment is never returned.
    if (!item.is_string()) return {};
    out[key] = item.get<std::string>();
  }
  return out;
}

std::string encode_readiness(const Readiness& readiness) {
  return to_json_text(to_json(readiness));
}

// Only "kind" is required; other fields that are missing or of the wrong type keep the defaults of
// Readiness.
std::optional<Readiness> decode_readiness(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) return std::nullopt;
  Readiness out;
  out.kind = kind->get<std::string>();
  if (const auto it = value.find("target"); it != value.end() && it->is_string()) {
    out.target = it->get<std::string>();
  }
  // 30 is taken, while 30.5 or "30" leaves the default.
  if (const auto it = value.find("timeoutSeconds"); it != value.end() && it->is_number_integer()) {
    out.timeout_seconds = it->get<int64_t>();
  }
  if (const auto it = value.find("intervalMs"); it != value.end() && it->is_number_integer()) {
    out.interval_ms = it->get<int64_t>();
  }
  return out;
}

}  // namespace keldora::db
