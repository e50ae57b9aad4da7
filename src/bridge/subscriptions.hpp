#pragma once
// What a consumer asks to receive, from its own messages: a subscription request, and the
// terminal sessions its commands open or name.
#include <expected>
#include <string>

#include "bridge/bridge_messages.hpp"
#include "bridge/peer.hpp"
#include "lib/json.hpp"

namespace keldora::bridge {

// Before `invoke` is dispatched for `peer`: a session it opens (pty_spawn, given an id here when
// it has none, so that its first output already has a consumer) or names (reattaching, typing)
// is watched by the peer from now on.
void watch_sessions_of(Peer& peer, Invoke& invoke);

// `{"keepEveryLine":bool,"whenBehind":"close"|"skip","projects":[id],
//   "services":[{"projectId","serviceId"}],"sessions":[id]}`, every key optional: no projects
// and no services means every service. Replaces the peer's subscription; an error text for a
// malformed request (nothing changed then).
[[nodiscard]] std::expected<void, std::string> apply_subscription(Peer& peer, const Json& request);

}  // namespace keldora::bridge
