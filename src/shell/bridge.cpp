/*
 * Parses a page message and hands it to the subscription code, the facilities or the dispatcher.
 * One reply callback, built before the choice, serves all three, so an answer carries the id of
 * its request and the generation its peer had on arrival.
 */
#include "shell/bridge.hpp"

#include "bridge/bridge_messages.hpp"
#include "bridge/subscriptions.hpp"
#include "lib/log.hpp"

namespace keldora::shell {

using bridge::parse_invoke;
using bridge::Peer;
using bridge::reply_message;

namespace {
constexpr std::string_view kSubscribeCommand = "shell:subscribe";
}

void Bridge::receive(const std::shared_ptr<Peer>& peer, std::string_view text) {
  const uint64_t generation = peer->generation();
  auto invoke = parse_invoke(text);
  if (!invoke) {
    log::warn("[Keldora][Ostrel] {}", invoke.error().error);
    // Without an id no reply can be addressed, so the message is only logged.
    if (!invoke.error().id.is_null()) {
      peer->send_reply(generation,
                       reply_message(invoke.error().id, std::unexpected(invoke.error().error)));
    }
    return;
  }
  // The weak pointer keeps a slow command from prolonging the peer's life; once the peer is gone,
  // the result is dropped.
  ReplyFn reply = [weak = std::weak_ptr<Peer>(peer), generation,
                   id = invoke->id](CommandResult result) {
    if (auto target = weak.lock()) target->send_reply(generation, reply_message(id, result));
  };
  if (invoke->cmd == kSubscribeCommand) {
    // What this page receives: its open project's services, say. Answered here, since only the
    // bridge knows which page asked.
    auto applied = bridge::apply_subscription(*peer, invoke->args);
    reply(applied ? CommandResult(Json(nullptr)) : std::unexpected(applied.error()));
    return;
  }
  // Needs the complete message, so it runs before the dispatcher call moves the arguments out.
  bridge::watch_sessions_of(*peer, *invoke);
  if (invoke->cmd.starts_with(kShellPrefix)) {
    facilities_.call(invoke->cmd, invoke->args, std::move(reply));
  } else {
    dispatcher_.call(invoke->cmd, std::move(invoke->args), std::move(reply));
  }
}

}  // namespace keldora::shell
