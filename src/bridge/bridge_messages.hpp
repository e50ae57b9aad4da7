#pragma once
// The bridge's wire format (see docs/architecture.md, "Bridge"):
//   page → shell  {"kind":"invoke","id":N,"cmd":"name","args":{...}}
//   shell → page  {"kind":"reply","id":N,"ok":true,"value":...} | {...,"ok":false,"error":"text"}
//   shell → page  {"kind":"event","name":"service-log","payload":{...}}
// Event payloads arrive as compact JSON text and are spliced in without being parsed again.
#include <expected>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"
#include "lib/json.hpp"

namespace keldora::bridge {

struct Invoke {
  Json id;  // echoed back untouched
  std::string cmd;
  Json args;  // an object; absent or null arrive as {}
};

// A page message that is not a well-formed invoke. `id` is set when the message had one, so the
// page's promise can still be settled.
struct BadMessage {
  std::string error;
  Json id;
};

[[nodiscard]] std::expected<Invoke, BadMessage> parse_invoke(std::string_view text);

[[nodiscard]] std::string reply_message(const Json& id, const CommandResult& result);
[[nodiscard]] std::string event_message(std::string_view name, std::string_view payload_json);
// Appends the event message to `out` (no copy of the payload in between).
void append_event_message(std::string& out, std::string_view name, std::string_view payload_json);
// The length of the event message (for deciding whether it fits a batch before building it).
[[nodiscard]] size_t event_message_size(std::string_view name, std::string_view payload_json);

}  // namespace keldora::bridge
