// Web mode: the embedded page and the bridge served on 127.0.0.1 by libsoup, in a plain GLib
// main loop (GTK is never initialised). The page's bridge is one WebSocket per browser tab.
//
// Every request must carry our exact Host (a rebound DNS name gets 403); the WebSocket upgrade
// must also come from our own origin and carry this launch's token. A refused request gets 403
// before any handler runs, so nothing it asks for is done. The browser we open gets a one-time
// address instead of the token (see web_guard.hpp), swapped at `kOpenPath` for the page's.
//
// The page answers every transfer with an acknowledgement once its listeners have run it, and the
// next transfer waits for that: a page that falls behind leaves its backlog in the Outbox, which
// is bounded, rather than in soup's send queue, which is not.
#include <libsoup/soup.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <utility>

#include "bridge/bridge_messages.hpp"
#include "lib/log.hpp"
#include "lib/task_pool.hpp"
#include "shell/app_info.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/csp.hpp"
#include "shell/front_ends.hpp"
#include "shell/guarded.hpp"
#include "shell/main_loop_glib.hpp"
#include "shell/web_guard.hpp"

namespace keldora::shell {

using bridge::OutboxLimits;
using bridge::parse_invoke;
using bridge::Peer;
using bridge::Schedule;
namespace {

constexpr std::string_view kBridgeScriptPath = "/__keldora/bridge.js";
// Answers 204 with this launch's token and 403 without: how a page whose socket failed tells
// "Keldora is down" (no answer) from "this tab belongs to an earlier run" (refused).
constexpr std::string_view kPingPath = "/__keldora/ping";
// The page's answer to a transfer.
constexpr std::string_view kAck = R"({"kind":"ack"})";
// A fixed port keeps the page's origin, and so its local storage, from one run to the next.
constexpr int kDefaultPort = 47480;

int default_web_port() {
  // Tests run side by side and must not depend on who holds the real default.
  if (const char* value = std::getenv("KELDORA_WEB_DEFAULT_PORT"); value && test_hooks_enabled()) {
    const long parsed = std::strtol(value, nullptr, 10);
    if (parsed > 0 && parsed <= 65535) return static_cast<int>(parsed);
  }
  return kDefaultPort;
}
constexpr gint64 kMaxIncomingMessage = 16 << 20;

class WebSocketPeer final : public Peer {
 public:
  WebSocketPeer(Schedule schedule, OutboxLimits limits, SoupWebsocketConnection* connection)
      : Peer(std::move(schedule), limits),
        connection_(SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection))) {}
  ~WebSocketPeer() override { g_object_unref(connection_); }

  [[nodiscard]] SoupWebsocketConnection* connection() const { return connection_; }

 protected:
  // The next batch waits for the page's acknowledgement of this one.
  void transmit(std::string batch, std::function<void()> done) override {
    if (soup_websocket_connection_get_state(connection_) != SOUP_WEBSOCKET_STATE_OPEN) {
      return done();
    }
    unacknowledged_ = std::move(done);
    soup_websocket_connection_send_text(connection_, batch.c_str());
  }

 public:
  void acknowledged() {
    if (auto done = std::exchange(unacknowledged_, nullptr)) done();
  }

 private:
  SoupWebsocketConnection* connection_;
  std::function<void()> unacknowledged_;  // main thread only
};

// The server refuses every page ask that needs a screen of its own.
class WebNativeUi final : public NativeUi {
 public:
  explicit WebNativeUi(GMainLoop* loop) : loop_(loop) {}
  void open_url(const std::string&, ReplyFn reply) override { unavailable("opening links", reply); }
  void pick_folder(const std::optional<std::string>&, ReplyFn reply) override {
    unavailable("the folder picker", reply);
  }
  void alert(const std::string&, ReplyFn reply) override { unavailable("native dialogs", reply); }
  void confirm(const std::string&, ReplyFn reply) override { unavailable("native dialogs", reply); }
  // The page shows its own, through the browser's Notification API.
  void notify(const Notification&, ReplyFn reply) override {
    unavailable("desktop notifications from the shell", reply);
  }
  void request_close() override { g_main_loop_quit(loop_); }

 private:
  static void unavailable(std::string_view what, const ReplyFn& reply) {
    reply(std::unexpected(std::string(what) + " is not available in web mode"));
  }
  GMainLoop* loop_;
};

struct WebMode {
  // The lock, the core and the control socket; the pages join its PeerSet. Ended explicitly
  // before the parts below go.
  std::unique_ptr<control::Owner> owner;
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::unique_ptr<WebGuard> guard;
  std::unique_ptr<WebNativeUi> ui;
  std::unique_ptr<Facilities> facilities;
  std::unique_ptr<Bridge> bridge;
  std::vector<std::shared_ptr<WebSocketPeer>> sockets;
  std::string csp;
  OutboxLimits limits;
  bool test_hooks = false;
};

std::optional<std::string_view> header(SoupServerMessage* msg, const char* name) {
  const char* value =
      soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return value ? std::optional<std::string_view>(value) : std::nullopt;
}

void refuse(SoupServerMessage* msg) {
  soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
  soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC,
                                   "Forbidden\n", 10);
}

// Soup routes by path prefix, so anything that asks for an upgrade or lies under the socket's
// path counts as a bridge connection.
bool wants_bridge(SoupServerMessage* msg, std::string_view path) {
  const auto upgrade = header(msg, "Upgrade");
  return path.starts_with(kBridgePath) ||
         (upgrade && g_ascii_strcasecmp(upgrade->data(), "websocket") == 0);
}

// Runs before any handler: a request that fails the checks never reaches one.
void check_request_unguarded(SoupServerMessage* msg, gpointer data) {
  const auto* web = static_cast<const WebMode*>(data);
  const std::string_view path = g_uri_get_path(soup_server_message_get_uri(msg));
  bool allowed = web->guard->host_allowed(header(msg, "Host"));
  if (allowed && path == kPingPath) {
    const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
    const auto token = query_value(query ? query : "", "token");
    allowed = token && constant_time_equal(*token, web->guard->token());
  } else if (allowed && wants_bridge(msg, path)) {
    allowed = path == kBridgePath;
    const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
    allowed = allowed && web->guard->upgrade_allowed(header(msg, "Host"), header(msg, "Origin"),
                                                     query_value(query ? query : "", "token"));
  }
  if (!allowed) {
    log::warn("[Keldora][Ostrel] Refused a {} request for {} (Host or Origin or token not ours)",
              soup_server_message_get_method(msg), path);
    refuse(msg);
  }
}

void check_request(SoupServer*, SoupServerMessage* msg, gpointer data) {
  // Whatever goes wrong, the request is refused rather than let through.
  const bool checked = guarded("Checking a request", [&] {
    check_request_unguarded(msg, data);
    return true;
  });
  if (!checked) refuse(msg);
}

std::string page_document(std::string_view index) {
  // The bridge must exist before the page's own scripts run: a classic script first in <head>.
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kBridgeScriptPath);
  std::string html(index);
  const auto head = html.find("<head");
  const auto close = head == std::string::npos ? std::string::npos : html.find('>', head);
  html.insert(close == std::string::npos ? 0 : close + 1, tag);
  return html;
}

void serve_file_unguarded(SoupServerMessage* msg, std::string_view path, gpointer data) {
  const auto* web = static_cast<const WebMode*>(data);
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  std::string body;
  std::string_view content_type;
  if (path == kPingPath) {
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control",
                                "no-store");
    return;
  }
  if (path == kBridgeScriptPath) {
    body = "(() => {\n'use strict';\n";
    body += shell_file("/bridge-core.js");
    body += shell_file("/bridge-web.js");
    body += "\n})();\n";
    content_type = "text/javascript; charset=utf-8";
  } else if (const auto asset = find_asset(page_files(), path)) {
    body = asset->path == "/index.html" ? page_document(asset->data) : std::string(asset->data);
    content_type = asset->content_type;
  } else {
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_append(headers, "Content-Security-Policy", web->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  soup_message_headers_append(headers, "Cross-Origin-Resource-Policy", "same-origin");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, std::string(content_type).c_str(), SOUP_MEMORY_COPY,
                                   body.data(), body.size());
}

void serve_file(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  guarded("Serving a file", [&] {
    if (path == nullptr) path = "";
    serve_file_unguarded(msg, path, data);
  });
}

// An IPv4 endpoint as /proc/net/tcp writes it; nothing for anything else.
std::optional<std::string> proc_net_endpoint(GSocketAddress* address) {
  if (address == nullptr || !G_IS_INET_SOCKET_ADDRESS(address)) return std::nullopt;
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  GInetAddress* ip = g_inet_socket_address_get_address(inet);
  if (g_inet_address_get_family(ip) != G_SOCKET_FAMILY_IPV4) return std::nullopt;
  std::array<uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), g_inet_address_to_bytes(ip), bytes.size());
  return proc_net_tcp_address(bytes, g_inet_socket_address_get_port(inet));
}

// Whether the process at the other end of this request's connection runs as our user: the
// kernel's table of TCP sockets names the owner of the connecting end.
bool connected_by_our_user(SoupServerMessage* msg) {
  const auto client = proc_net_endpoint(soup_server_message_get_remote_address(msg));
  const auto server = proc_net_endpoint(soup_server_message_get_local_address(msg));
  if (!client || !server) return false;
  std::ifstream in("/proc/net/tcp");
  const std::string table{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return tcp_socket_owner(table, *client, *server) == ::geteuid();
}

// The browser's one-time address: good once, for our own user, for the page with the token. The
// user checks come first, so another user who read the address cannot use it up.
void serve_open_unguarded(SoupServerMessage* msg, WebMode& web) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  if (soup_server_message_get_method(msg) != SOUP_METHOD_GET) {
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
  const auto nonce = query_value(query ? query : "", "nonce");
  if (!connected_by_our_user(msg) ||
      !web.guard->redeem_nonce(nonce, std::chrono::steady_clock::now())) {
    log::warn("[Keldora][Ostrel] Refused a one-time address (used, expired, or not this user's)");
    static constexpr std::string_view kGone =
        "This address has been used or has expired. Open the address Keldora printed when it "
        "started.\n";
    soup_server_message_set_status(msg, SOUP_STATUS_FORBIDDEN, nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC,
                                     kGone.data(), kGone.size());
    return;
  }
  const std::string page = "/?token=" + web.guard->token();
  soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, page.c_str());
}

void serve_open(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  const bool served = guarded("Opening the page", [&] {
    serve_open_unguarded(msg, *static_cast<WebMode*>(data));
    return true;
  });
  if (!served) refuse(msg);
}

// Test hook: the page asks the server to drop its socket, as a network failure would.
bool dropping_connection(std::string_view text) {
  const auto invoke = parse_invoke(text);
  return invoke && invoke->cmd == "shell:test_drop_connection";
}

void on_socket_message(SoupWebsocketConnection* connection, gint type, GBytes* message,
                       gpointer data) {
  auto* web = static_cast<WebMode*>(data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  guarded("Receiving a page message", [&] {
    for (const auto& peer : web->sockets) {
      if (peer->connection() != connection) continue;
      gsize size = 0;
      const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
      const std::string_view text(bytes, size);
      if (text == kAck) {
        peer->acknowledged();
      } else if (web->test_hooks && dropping_connection(text)) {
        soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
      } else {
        web->bridge->receive(peer, text);
      }
      return;
    }
  });
}

void on_socket_closed(SoupWebsocketConnection* connection, gpointer data) {
  auto* web = static_cast<WebMode*>(data);
  guarded("Closing a page's socket", [&] {
    std::erase_if(web->sockets, [&](const auto& peer) {
      if (peer->connection() != connection) return false;
      web->owner->peers().remove(peer.get());
      return true;
    });
  });
}

void on_socket_open(SoupServer*, SoupServerMessage*, const char* path,
                    SoupWebsocketConnection* connection, gpointer data) {
  auto* web = static_cast<WebMode*>(data);
  if (path == nullptr || path != kBridgePath) {  // check_request let nothing else through
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, nullptr);
    return;
  }
  soup_websocket_connection_set_max_incoming_payload_size(connection, kMaxIncomingMessage);
  const bool attached = guarded("Opening a page's socket", [&] {
    auto peer = std::make_shared<WebSocketPeer>(main_loop_schedule(), web->limits, connection);
    web->sockets.push_back(peer);
    web->owner->peers().add(peer);
    return true;
  });
  if (!attached) {
    soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_SERVER_ERROR, nullptr);
    return;
  }
  g_signal_connect(connection, "message", G_CALLBACK(on_socket_message), web);
  g_signal_connect(connection, "closed", G_CALLBACK(on_socket_closed), web);
}

// The port asked for, or else the default one and, when that is taken, any free one.
bool listen_on_loopback(SoupServer* server, std::optional<int> asked) {
  GError* error = nullptr;
  const auto listen = [&](int port) {
    if (error) g_clear_error(&error);
    return soup_server_listen_local(server, static_cast<guint>(port), SOUP_SERVER_LISTEN_IPV4_ONLY,
                                    &error);
  };
  bool listening = false;
  if (asked) {
    listening = *asked >= 0 && *asked <= 65535 && listen(*asked);
  } else {
    listening = listen(default_web_port());
    if (!listening && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) {
      std::fprintf(stderr, "keldora: port %d is in use; serving on another port\n",
                   default_web_port());
      listening = listen(0);
    }
  }
  if (!listening) {
    std::string port = asked ? std::to_string(*asked) : std::to_string(default_web_port());
    std::cerr << "keldora: fatal: cannot listen on 127.0.0.1:" << port << ": "
              << (error ? error->message : "invalid port") << "\n";
  }
  if (error) g_error_free(error);
  return listening;
}

uint16_t listening_port(SoupServer* server) {
  GSList* uris = soup_server_get_uris(server);
  const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  return static_cast<uint16_t>(port);
}

}  // namespace

int run_web(const RunOptions& options) {
  WebMode web;
  auto data_dir = resolve_data_dir(options);
  if (!data_dir) return 1;
  // Before the socket can start a service: a stop signal from now on is kept for the loop (it
  // runs on the loop only), never the default end with services left running.
  on_termination_signals([&web] {
    if (web.loop) g_main_loop_quit(web.loop);
  });
  auto owner = start_owner(*data_dir);
  if (!owner) {
    std::cerr << owner.error().text << "\n";
    return 1;
  }
  web.owner = std::move(*owner);
  Core& core = web.owner->core();

  web.loop = g_main_loop_new(nullptr, FALSE);
  web.server = soup_server_new("server-header", "Keldora", nullptr);
  if (!listen_on_loopback(web.server, options.port)) {
    g_object_unref(web.server);
    g_main_loop_unref(web.loop);
    return 1;
  }
  const uint16_t port = listening_port(web.server);
  web.guard = std::make_unique<WebGuard>(port, random_token());
  web.csp =
      content_security_policy(configured_connect_origins(), fmt::format("ws://127.0.0.1:{}", port));
  web.limits = outbox_limits_from_environment();
  web.test_hooks = test_hooks_enabled();
  web.ui = std::make_unique<WebNativeUi>(web.loop);
  web.facilities = std::make_unique<Facilities>(
      Facilities::Options{.ui = *web.ui,
                          .events = web.owner->peers(),
                          .pool = core.context().pool,
                          .test_hooks = test_hooks_enabled(),
                          .startup_stopped_processes = core.startup_report().stopped_processes});
  web.bridge = std::make_unique<Bridge>(core.dispatcher(), *web.facilities);

  g_signal_connect(web.server, "request-read", G_CALLBACK(check_request), &web);
  soup_server_add_handler(web.server, nullptr, serve_file, &web, nullptr);
  soup_server_add_handler(web.server, std::string(kOpenPath).c_str(), serve_open, &web, nullptr);
  soup_server_add_websocket_handler(web.server, std::string(kBridgePath).c_str(), nullptr, nullptr,
                                    on_socket_open, &web, nullptr);

  const std::string url = web.guard->page_url();
  std::printf("Keldora is running at %s\nPress Ctrl+C to stop.\n", url.c_str());
  std::fflush(stdout);
  if (options.open_browser) {
    // Not the printed address: a browser's command line is readable by every local user.
    const std::string opened = web.guard->one_time_url(std::chrono::steady_clock::now());
    GError* open_error = nullptr;
    if (!g_app_info_launch_default_for_uri(opened.c_str(), nullptr, &open_error)) {
      std::fprintf(stderr, "keldora: could not open a browser (%s); open the address above\n",
                   open_error->message);
      g_error_free(open_error);
    }
  }

  g_main_loop_run(web.loop);
  // The pages take nothing more (the loop has stopped); the socket's clients still hear the
  // services end before it closes.
  web.owner->shutdown();
  for (const auto& peer : web.sockets) {
    g_signal_handlers_disconnect_by_data(peer->connection(), &web);
  }
  // The socket, the core, then the lock; nothing below reaches them.
  web.owner.reset();
  web.sockets.clear();
  soup_server_disconnect(web.server);
  g_object_unref(web.server);
  g_main_loop_unref(web.loop);
  return 0;
}

}  // namespace keldora::shell
