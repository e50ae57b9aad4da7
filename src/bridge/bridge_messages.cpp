/*
 * Turns the bridge's JSON text into C++ values and back. Incoming text goes through parse_invoke,
 * which parses without exceptions and yields either an Invoke or a BadMessage; results and events
 * go out as text pieced together by reply_message and append_event_message. Event payloads are
 * spliced in unparsed, so a payload must already be valid JSON. event_message_size repeats the
 * envelope arithmetic of append_event_message, so a change to one needs the same change in the
 * other.
 */
#include "bridge/bridge_messages.hpp"

#include <algorithm>

namespace keldora::bridge {

// Finds the key, then checks the quotes around it. In `{"projectId":"p1"}` the key is at 2, the
// bytes `":"` start at 11, and the value runs from 2 + 9 + 3 = 14 to the quote at 16. A space
// beside the colon prevents a match.
std::string_view raw_string_value(std::string_view json, std::string_view key) {
  // Inside a JSON string every quote is escaped, so `"key":"` cannot match inside a value.
  const size_t limit = json.size();
  for (size_t at = json.find(key); at != std::string_view::npos; at = json.find(key, at + 1)) {
    const size_t start = at + key.size() + 3;
    if (at == 0 || json[at - 1] != '"' || start > limit ||
        json.substr(at + key.size(), 3) != "\":\"") {
      continue;
    }
    for (size_t i = start; i < limit; ++i) {
      if (json[i] == '\\') {
        // The byte after a backslash is skipped, so an escaped quote does not end the value.
        ++i;
      } else if (json[i] == '"') {
        return json.substr(start, i - start);
      }
    }
    return {};
  }
  return {};
}

EventTopic topic_of(std::string_view event_name, std::string_view payload_json) {
  if (event_name == kServiceLogEvent || event_name == kServiceStatusEvent) {
    return {.project = raw_string_value(payload_json, "projectId"),
            .service = raw_string_value(payload_json, "serviceId"),
            .session = {}};
  }
  if (event_name == kProjectFileChangedEvent) {
    return {.project = raw_string_value(payload_json, "projectId"), .service = {}, .session = {}};
  }
  if (event_name == kPtyOutputEvent || event_name == kPtyExitEvent) {
    return {.project = {}, .service = {}, .session = raw_string_value(payload_json, "sessionId")};
  }
  return {};
}

std::expected<Invoke, BadMessage> parse_invoke(std::string_view text) {
  return parse_invoke(Json::parse(text, nullptr, /*allow_exceptions=*/false));
}

std::expected<Invoke, BadMessage> parse_invoke(Json message) {
  if (message.is_discarded() || !message.is_object()) {
    return std::unexpected(BadMessage{"invalid bridge message: not a JSON object", nullptr});
  }
  // The id is read before the checks below, so that their errors can carry it; an id that is not
  // an integer stays null.
  Json id = nullptr;
  if (const auto it = message.find("id"); it != message.end() && it->is_number_integer()) id = *it;
  const auto kind = message.find("kind");
  if (kind == message.end() || *kind != "invoke") {
    return std::unexpected(BadMessage{"invalid bridge message: unknown kind", id});
  }
  if (id.is_null()) return std::unexpected(BadMessage{"invalid bridge message: no id", id});
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return std::unexpected(BadMessage{"invalid bridge message: no command name", id});
  }
  Json args = Json::object();
  if (const auto it = message.find("args"); it != message.end() && !it->is_null()) {
    args = std::move(*it);
  }
  return Invoke{.id = std::move(id), .cmd = cmd->get<std::string>(), .args = std::move(args)};
}

std::string reply_message(const Json& id, const CommandResult& result) {
  std::string out = R"({"kind":"reply","id":)";
  out += to_json_text(id);
  if (result) {
    out += R"(,"ok":true,"value":)";
    out += to_json_text(*result);
  } else {
    out += R"(,"ok":false,"error":)";
    append_json_string(out, result.error().text);
    if (!result.error().code.empty()) {
      out += R"(,"code":)";
      append_json_string(out, result.error().code);
    }
  }
  out += '}';
  return out;
}

std::string event_message(std::string_view name, std::string_view payload_json) {
  std::string out;
  out.reserve(payload_json.size() + name.size() + 40);
  append_event_message(out, name, payload_json);
  return out;
}

namespace {
constexpr std::string_view kEventHead = R"({"kind":"event","name":)";
constexpr std::string_view kPayloadKey = R"(,"payload":)";
}  // namespace

void append_event_message(std::string& out, std::string_view name, std::string_view payload_json) {
  out += kEventHead;
  // Our event names are plain words; anything else is escaped.
  if (std::all_of(name.begin(), name.end(),
                  [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
    out += '"';
    out += name;
    out += '"';
  } else {
    append_json_string(out, name);
  }
  out += kPayloadKey;
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += '}';
}

// For a plain name this is exactly what append_event_message adds: 23 + 2 + 11 + 1 = 37 bytes
// around name and payload, so `service-log` with a 10-byte payload takes 58. An empty payload
// counts as the four bytes of `null`.
size_t event_message_size(std::string_view name, std::string_view payload_json) {
  // Event names are plain ASCII words: quoted, never escaped.
  return kEventHead.size() + name.size() + 2 + kPayloadKey.size() +
         (payload_json.empty() ? 4 : payload_json.size()) + 1;
}

}  // namespace keldora::bridge
