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

// The events that belong to a stream: a service's, or a terminal session's.
inline constexpr std::string_view kServiceLogEvent = "service-log";
inline constexpr std::string_view kServiceStatusEvent = "service-status";
inline constexpr std::string_view kPtyOutputEvent = "pty-output";
inline constexpr std::string_view kPtyExitEvent = "pty-exit";
// A project's own event: its linked file changed on disk.
inline constexpr std::string_view kProjectFileChangedEvent = "project-file-changed";

// Whose stream an event belongs to, as the raw (still JSON-escaped) ids in its payload; views
// into the payload. All empty for events of no stream.
struct EventTopic {
  std::string_view project;
  std::string_view service;
  std::string_view session;
};

// Reads the ids of a service or terminal event without building a JSON tree: the producers put
// them first, so this costs a few bytes of scanning per event.
[[nodiscard]] EventTopic topic_of(std::string_view event_name, std::string_view payload_json);

// The raw (still escaped) text of the string value of a top-level `"key":"...` in a compact JSON
// object, or empty.
[[nodiscard]] std::string_view raw_string_value(std::string_view json, std::string_view key);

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
// The same for a message already parsed (it is consumed).
[[nodiscard]] std::expected<Invoke, BadMessage> parse_invoke(Json message);

[[nodiscard]] std::string reply_message(const Json& id, const CommandResult& result);
[[nodiscard]] std::string event_message(std::string_view name, std::string_view payload_json);
// Appends the event message to `out` (no copy of the payload in between).
void append_event_message(std::string& out, std::string_view name, std::string_view payload_json);
// The length of the event message (for deciding whether it fits a batch before building it).
[[nodiscard]] size_t event_message_size(std::string_view name, std::string_view payload_json);

}  // namespace keldora::bridge
