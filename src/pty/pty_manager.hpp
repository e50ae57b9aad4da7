#pragma once
// Placeholder until terminal sessions land.
#include "lib/event_sink.hpp"

namespace keldora::pty {

class PtyManager {
 public:
  explicit PtyManager(EventSink& events) : events_(events) {}
  void close_all() {}

 private:
  [[maybe_unused]] EventSink& events_;
};

}  // namespace keldora::pty
