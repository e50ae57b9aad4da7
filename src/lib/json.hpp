#pragma once
// One JSON type for the whole core: ordered_json keeps keys in insertion order, which is the
// order the records promise on the wire.
#include <nlohmann/json.hpp>

#include <string>

namespace keldora {

using Json = nlohmann::ordered_json;

// Compact text of a JSON value. Invalid UTF-8 inside strings is replaced, never thrown.
inline std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends `text` as a JSON string literal (with quotes) to `out`. Invalid UTF-8 becomes U+FFFD.
// Hot paths (log lines) build payloads with this instead of a JSON tree.
void append_json_string(std::string& out, std::string_view text);

}  // namespace keldora
