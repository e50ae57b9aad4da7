#pragma once
// The core's only way to talk to the page without being asked: named events with JSON payloads.
#include <string>
#include <string_view>

#include "lib/json.hpp"

namespace keldora {

// Thread-safe: any thread may emit at any time. Implementations must deliver the events of one
// emitting thread in order. The payload is already compact JSON text so that hot paths (one
// event per output line) never build a JSON tree.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, std::string payload_json) = 0;

  void emit_json(std::string_view name, const Json& payload) { emit(name, to_json_text(payload)); }
};

// Drops everything: for the command line, where nobody listens.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

}  // namespace keldora
