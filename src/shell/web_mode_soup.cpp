// Web mode: the embedded page and the bridge served on 127.0.0.1 by libsoup, in a plain GLib
// main loop (GTK is never initialised). The page's bridge is one WebSocket per browser tab.
//
// Every request must carry our exact Host (a rebound DNS name gets 403); the WebSocket upgrade
// must also come from our own origin and carry this launch's token. A refused request gets 403
// before any handler runs, so nothing it asks for is done.
#include <libsoup/soup.h>

#include <cstdio>
#include <iostream>

#include "lib/log.hpp"
#include "lib/task_pool.hpp"
#include "shell/app_info.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/csp.hpp"
#include "shell/front_ends.hpp"
#include "shell/main_loop_glib.hpp"
#include "shell/web_guard.hpp"

namespace keldora::shell {
namespace {

constexpr std::string_view kBridgeScriptPath = "/__keldora/bridge.js";
constexpr gint64 kMaxIncomingMessage = 16 << 20;

class WebSocketPeer final : public Peer {
 public:
  WebSocketPeer(Schedule schedule, OutboxLimits limits, SoupWebsocketConnection* connection)
      : Peer(std::move(schedule), limits),
        connection_(SOUP_WEBSOCKET_CONNECTION(g_object_ref(connection))) {}
  ~WebSocketPeer() override { g_object_unref(connection_); }

  [[nodiscard]] SoupWebsocketConnection* connection() const { return connection_; }

 protected:
  // Soup queues the frame; the next batch may follow at once (it goes through the main loop, so
  // the socket gets written in between).
  void transmit(std::string batch, std::function<void()> done) override {
    if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_send_text(connection_, batch.c_str());
    }
    done();
  }

 private:
  SoupWebsocketConnection* connection_;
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
  void request_close() override { g_main_loop_quit(loop_); }

 private:
  static void unavailable(std::string_view what, const ReplyFn& reply) {
    reply(std::unexpected(std::string(what) + " is not available in web mode"));
  }
  GMainLoop* loop_;
};

struct WebMode {
  PeerSet peers;
  std::unique_ptr<Core> core;  // after `peers`: it reports to them until it is destroyed
  GMainLoop* loop = nullptr;
  SoupServer* server = nullptr;
  std::unique_ptr<WebGuard> guard;
  std::unique_ptr<WebNativeUi> ui;
  std::unique_ptr<Facilities> facilities;
  std::unique_ptr<Bridge> bridge;
  std::vector<std::shared_ptr<WebSocketPeer>> sockets;
  std::string csp;
  OutboxLimits limits;
  bool shut_down = false;

  void shutdown_core() {
    if (shut_down) return;
    shut_down = true;
    core->shutdown();
  }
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
void check_request(SoupServer*, SoupServerMessage* msg, gpointer data) {
  const auto* web = static_cast<const WebMode*>(data);
  const std::string_view path = g_uri_get_path(soup_server_message_get_uri(msg));
  bool allowed = web->guard->host_allowed(header(msg, "Host"));
  if (allowed && wants_bridge(msg, path)) {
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

std::string page_document(std::string_view index) {
  // The bridge must exist before the page's own scripts run: a classic script first in <head>.
  const std::string tag = fmt::format("<script src=\"{}\"></script>", kBridgeScriptPath);
  std::string html(index);
  const auto head = html.find("<head");
  const auto close = head == std::string::npos ? std::string::npos : html.find('>', head);
  html.insert(close == std::string::npos ? 0 : close + 1, tag);
  return html;
}

void serve_file(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  const auto* web = static_cast<const WebMode*>(data);
  const char* method = soup_server_message_get_method(msg);
  if (method != SOUP_METHOD_GET && method != SOUP_METHOD_HEAD) {
    soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
    return;
  }
  std::string body;
  std::string_view content_type;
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

void on_socket_message(SoupWebsocketConnection* connection, gint type, GBytes* message,
                       gpointer data) {
  auto* web = static_cast<WebMode*>(data);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  for (const auto& peer : web->sockets) {
    if (peer->connection() != connection) continue;
    gsize size = 0;
    const auto* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
    web->bridge->receive(peer, std::string_view(bytes, size));
    return;
  }
}

void on_socket_closed(SoupWebsocketConnection* connection, gpointer data) {
  auto* web = static_cast<WebMode*>(data);
  std::erase_if(web->sockets, [&](const auto& peer) {
    if (peer->connection() != connection) return false;
    web->peers.remove(peer.get());
    return true;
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
  auto peer = std::make_shared<WebSocketPeer>(main_loop_schedule(), web->limits, connection);
  web->sockets.push_back(peer);
  web->peers.add(peer);
  g_signal_connect(connection, "message", G_CALLBACK(on_socket_message), web);
  g_signal_connect(connection, "closed", G_CALLBACK(on_socket_closed), web);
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
  web.core = open_core(*data_dir, web.peers);
  if (!web.core) return 1;

  web.loop = g_main_loop_new(nullptr, FALSE);
  web.server = soup_server_new("server-header", "Keldora", nullptr);
  GError* error = nullptr;
  if (options.port < 0 || options.port > 65535 ||
      !soup_server_listen_local(web.server, static_cast<guint>(options.port),
                                SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::cerr << "keldora: fatal: cannot listen on 127.0.0.1:" << options.port << ": "
              << (error ? error->message : "invalid port") << "\n";
    if (error) g_error_free(error);
    g_object_unref(web.server);
    g_main_loop_unref(web.loop);
    return 1;
  }
  const uint16_t port = listening_port(web.server);
  web.guard = std::make_unique<WebGuard>(port, random_token());
  web.csp =
      content_security_policy(configured_connect_origins(), fmt::format("ws://127.0.0.1:{}", port));
  web.limits = outbox_limits_from_environment();
  web.ui = std::make_unique<WebNativeUi>(web.loop);
  web.facilities = std::make_unique<Facilities>(Facilities::Options{
      .ui = *web.ui,
      .events = web.peers,
      .pool = web.core->context().pool,
      .test_hooks = test_hooks_enabled(),
      .startup_stopped_processes = web.core->startup_report().stopped_processes});
  web.bridge = std::make_unique<Bridge>(web.core->dispatcher(), *web.facilities);

  g_signal_connect(web.server, "request-read", G_CALLBACK(check_request), &web);
  soup_server_add_handler(web.server, nullptr, serve_file, &web, nullptr);
  soup_server_add_websocket_handler(web.server, std::string(kBridgePath).c_str(), nullptr, nullptr,
                                    on_socket_open, &web, nullptr);

  const std::string url = web.guard->page_url();
  std::printf("Keldora is running at %s\nPress Ctrl+C to stop.\n", url.c_str());
  std::fflush(stdout);
  if (options.open_browser) {
    GError* open_error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &open_error)) {
      std::fprintf(stderr, "keldora: could not open a browser (%s); open the address above\n",
                   open_error->message);
      g_error_free(open_error);
    }
  }

  on_termination_signals([&web] { g_main_loop_quit(web.loop); });
  g_main_loop_run(web.loop);
  web.shutdown_core();

  for (const auto& peer : web.sockets) {
    web.peers.remove(peer.get());
    g_signal_handlers_disconnect_by_data(peer->connection(), &web);
  }
  web.sockets.clear();
  soup_server_disconnect(web.server);
  g_object_unref(web.server);
  g_main_loop_unref(web.loop);
  return 0;
}

}  // namespace keldora::shell
