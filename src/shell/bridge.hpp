#pragma once
// Routes page messages: `shell:` names to the shell's facilities, every other name to the core's
// dispatcher, and each reply back to the page that asked (through its Peer's queue, so replies
// and events keep their relative order). Front-end independent; main thread only.
#include <memory>
#include <string_view>

#include "bridge/peer.hpp"
#include "lib/dispatcher.hpp"
#include "shell/facilities.hpp"

namespace keldora::shell {

class Bridge {
 public:
  Bridge(const Dispatcher& dispatcher, Facilities& facilities)
      : dispatcher_(dispatcher), facilities_(facilities) {}

  void receive(const std::shared_ptr<bridge::Peer>& peer, std::string_view text);

 private:
  const Dispatcher& dispatcher_;
  Facilities& facilities_;
};

}  // namespace keldora::shell
