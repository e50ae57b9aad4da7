#pragma once
// The owner's control socket: the bridge's messages as JSON lines, one client per connection.
//
//   client → owner  {"kind":"invoke","id":N,"cmd":"name","args":{...}}
//   owner → client  {"kind":"reply","id":N,"ok":true,"value":...} | {...,"ok":false,"error":"text"}
//   client → owner  {"kind":"subscribe","id":N,"keepEveryLine":true}   (the flag is optional)
//   owner → client  the subscription's reply, then every event as {"kind":"event",...}
//
// A subscribed client joins the owner's PeerSet like a page: a bounded outbox in three lanes. A
// client that keeps every line is never cut; the services' log readers wait for it instead (the
// pipe fills and the service waits, as in a terminal). Every event emitted after the reply to
// `subscribe` reaches the client.
//
// Only the owner's user may connect: the socket file is 0600 and each connection's peer uid is
// checked with SO_PEERCRED; a connection of another uid is closed before anything is read from
// it. The socket file goes away when the server does.
//
// Threads: one accept thread; per client a reader (requests in) and a writer (the outbox out,
// blocking only on that client's socket). Routed commands reply from any thread. Destruction
// closes every connection (after at most a second to deliver what is queued) and joins all.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/outbox.hpp"
#include "bridge/peer.hpp"
#include "lib/dispatcher.hpp"

namespace keldora::control {

// Carries one invoke to whoever answers it; must call `reply` exactly once, from any thread.
using Route = std::function<void(std::string_view cmd, Json args, ReplyFn reply)>;

struct ControlServerOptions {
  std::filesystem::path data_dir;
  Route route;
  bridge::PeerSet* events = nullptr;  // where subscribed clients are added; must outlive the server
  bridge::OutboxLimits limits = {};
  mode_t mode = 0600;  // wider only in tests that must reach the peer check as another user
};

class ControlServer {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<ControlServer>, std::string> start(
      ControlServerOptions options);

  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  [[nodiscard]] const std::filesystem::path& socket_path() const;

 private:
  struct State;
  explicit ControlServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace keldora::control
