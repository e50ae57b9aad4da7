// The bridge's message parsing: any text as a message from a page or a control client
// (`parse_invoke`), and as an event payload whose stream ids are read without parsing
// (`topic_of`, `raw_string_value`). Replies and events built from what was read must be JSON that
// reads back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/bridge_messages.hpp"
#include "fuzz_support.hpp"
#include "lib/json.hpp"
#include "lib/utf8.hpp"

namespace {

using keldora::Json;
using keldora::to_json_text;
using keldora::fuzz::inside;
namespace bridge = keldora::bridge;

constexpr std::string_view kEventNames[] = {bridge::kServiceLogEvent, bridge::kServiceStatusEvent,
                                            bridge::kPtyOutputEvent, bridge::kPtyExitEvent,
                                            "projects-changed"};

void check_invoke(std::string_view text) {
  const Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto invoke = bridge::parse_invoke(text);
  if (!invoke) {
    FUZZ_CHECK(invoke.error().error.starts_with("invalid bridge message: "));
    FUZZ_CHECK(invoke.error().id.is_null() || invoke.error().id.is_number_integer());
    // A message that had an integer id gets it back, so the caller's promise can settle.
    if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_integer()) {
      FUZZ_CHECK(invoke.error().id == parsed["id"]);
    }
    const std::string reply = bridge::reply_message(
        invoke.error().id, std::unexpected(keldora::CommandError(invoke.error().error)));
    FUZZ_CHECK(!Json::parse(reply, nullptr, false).is_discarded());
    return;
  }
  FUZZ_CHECK(parsed.is_object());
  FUZZ_CHECK(parsed["kind"] == "invoke");
  FUZZ_CHECK(invoke->id.is_number_integer() && invoke->id == parsed["id"]);
  FUZZ_CHECK(parsed["cmd"].is_string() && invoke->cmd == parsed["cmd"].get<std::string>());
  FUZZ_CHECK(!invoke->args.is_null());
  if (parsed.contains("args") && !parsed["args"].is_null()) {
    FUZZ_CHECK(invoke->args == parsed["args"]);
  }
  // Both kinds of reply carry the id back and read as JSON; the command name (any text, not
  // necessarily valid UTF-8 once it is an error text) is escaped.
  for (const keldora::CommandResult& result :
       {keldora::CommandResult(invoke->args),
        keldora::CommandResult(std::unexpected(keldora::CommandError(invoke->cmd, "code")))}) {
    const Json back = Json::parse(bridge::reply_message(invoke->id, result), nullptr, false);
    FUZZ_CHECK(back.is_object() && back["kind"] == "reply" && back["id"] == invoke->id);
    FUZZ_CHECK(back["ok"] == result.has_value());
    if (result) FUZZ_CHECK(back["value"] == invoke->args);
  }
}

// Whether the keys `raw_string_value` can be trusted on: a flat object (the producers' payloads)
// whose keys are written as they are (nothing in them is escaped: no quote, backslash or control
// character), since the key is looked up as given.
bool is_flat_payload(const Json& object) {
  for (const auto& [key, value] : object.items()) {
    if (value.is_structured()) return false;
    for (const char c : key) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
  }
  return true;
}

void check_payload(std::string_view text) {
  for (const std::string_view name : kEventNames) {
    const bridge::EventTopic topic = bridge::topic_of(name, text);
    FUZZ_CHECK(inside(topic.project, text) && inside(topic.service, text) &&
               inside(topic.session, text));
    const std::string event = bridge::event_message(name, text);
    FUZZ_CHECK(event.size() == bridge::event_message_size(name, text));
  }
  // Any key, including the empty one and keys that overlap the text's own quotes.
  const size_t split = text.empty() ? 0 : static_cast<unsigned char>(text[0]) % 8;
  const std::string_view key = text.substr(std::min(split, text.size()));
  FUZZ_CHECK(inside(bridge::raw_string_value(text, key.substr(0, split)), text));

  // On a payload as the producers write it (compact, flat), the value read without parsing is
  // exactly the escaped text of the value the parser sees.
  const Json parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_object() || !is_flat_payload(parsed)) return;
  const std::string compact = to_json_text(parsed);
  const Json event = Json::parse(bridge::event_message("service-log", compact), nullptr, false);
  FUZZ_CHECK(event.is_object() && event["payload"] == parsed);
  for (const auto& [name, value] : parsed.items()) {
    std::string expected;
    if (value.is_string()) {
      expected = to_json_text(value);
      expected = expected.substr(1, expected.size() - 2);
    }
    FUZZ_CHECK(bridge::raw_string_value(compact, name) == expected);
  }
  const bridge::EventTopic topic = bridge::topic_of("service-status", compact);
  if (!parsed.contains("projectId") || !parsed["projectId"].is_string()) {
    FUZZ_CHECK(topic.project.empty());
  }
  if (!parsed.contains("serviceId") || !parsed["serviceId"].is_string()) {
    FUZZ_CHECK(topic.service.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_invoke(text);
  check_payload(text);
  return 0;
}
