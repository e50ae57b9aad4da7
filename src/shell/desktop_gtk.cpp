// Desktop mode: one GTK window with a WebKit web view showing the embedded page.
//
// Start-up order: the web view (app scheme, bridge script, message handler) in a window not yet
// shown, and the page's load started, so that WebKit's processes start while the owner (lock,
// core with its database, control socket) opens; then the owner; then the bridge, and the window
// is shown, sized to 80 % of the primary display and centred. A fatal error, or another owner of
// the directory, ends the process before any window was shown. The page's first requests are
// served, and its messages read, by the main loop only, so it never meets a missing core.
// Shutdown: the close request (or SIGINT/SIGTERM/SIGHUP) runs the owner's shutdown on the
// main thread, blocking it until every service is stopped, every terminal closed and the chains
// have reported, then the window goes, then the owner (socket, core, lock).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "control/command_line.hpp"
#include "lib/log.hpp"
#include "lib/task_pool.hpp"
#include "shell/app_info.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/csp.hpp"
#include "shell/front_ends.hpp"
#include "shell/geometry.hpp"
#include "shell/guarded.hpp"
#include "shell/main_loop_glib.hpp"
#include "shell/native_ui_gtk.hpp"
#include "shell/rendering.hpp"
#include "shell/url_policy.hpp"

namespace keldora::shell {

using bridge::OutboxLimits;
using bridge::Peer;
using bridge::Schedule;
namespace {

constexpr const char* kMessageHandler = "keldora";

// The page in the web view as a bridge peer: a transfer is one evaluate_javascript call, and the
// next starts when WebKit reports that the page has run it.
class WebViewPeer final : public Peer {
 public:
  // Exactly "name(json)": JavaScriptCore reads a script of that shape with its fast JSON parser
  // instead of the full one, several times faster for a large batch. The outbox writes the batch
  // straight into it.
  WebViewPeer(Schedule schedule, OutboxLimits limits)
      : Peer(std::move(schedule), limits, {.before = "__KELDORA_RECEIVE__(", .after = ")"}) {}
  void attach(WebKitWebView* view) { view_ = view; }
  void detach() { view_ = nullptr; }

 protected:
  void transmit(std::string batch, std::function<void()> done) override {
    if (view_ == nullptr) return done();
    webkit_web_view_evaluate_javascript(view_, batch.data(), static_cast<gssize>(batch.size()),
                                        nullptr, nullptr, nullptr, on_evaluated,
                                        new std::function<void()>(std::move(done)));
  }

 private:
  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
    guarded("Finishing a transfer to the page", [&] { finish_evaluation(view, result, *done); });
  }

  static void finish_evaluation(GObject* view, GAsyncResult* result,
                                const std::function<void()>& done) {
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
      g_object_unref(value);
    }
    if (error) {
      log::warn("[Keldora][Ostrel] Delivering to the page failed: {}", error->message);
      g_error_free(error);
    }
    done();
  }

  WebKitWebView* view_ = nullptr;  // null once the window is gone
};

struct Desktop {
  std::filesystem::path data_dir;
  // The lock, the core and the control socket; the page joins its PeerSet. Ended explicitly
  // before the parts below go.
  std::unique_ptr<control::Owner> owner;
  std::shared_ptr<WebViewPeer> peer;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<GtkNativeUi> ui;
  std::unique_ptr<Facilities> facilities;
  std::unique_ptr<Bridge> bridge;
  std::string csp;
  // Only for desktop notifications and their action; the window runs on gtk_main.
  GApplication* application = nullptr;
};

// --- the app scheme -------------------------------------------------------------------------

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  guarded("Serving a page file", [&] {
    const auto* desktop = static_cast<const Desktop*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto asset = is_app_url(uri)
                           ? find_asset(page_files(), webkit_uri_scheme_request_get_path(request))
                           : std::nullopt;
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes are static: the stream borrows them.
    GInputStream* stream = g_memory_input_stream_new_from_data(
        asset->data.data(), static_cast<gssize>(asset->data.size()), nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
    const std::string content_type(asset->content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", desktop->csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  });
}

// --- the web view ---------------------------------------------------------------------------

std::string bridge_script() {
  std::string script = "(() => {\n'use strict';\n";
  script += shell_file("/bridge-core.js");
  script += shell_file("/bridge-desktop.js");
  script += "\n})();\n";
  return script;
}

void add_user_script(WebKitUserContentManager* manager, const std::string& source,
                     WebKitUserScriptInjectionTime when) {
  // Only our own page gets the bridge, whatever the view ends up showing.
  static const char* const kAllow[] = {"keldora://app/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, kAllow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  guarded("Receiving a page message", [&] {
    auto* desktop = static_cast<Desktop*>(data);
    if (desktop->view == nullptr) return;
    // Messages count only while our page is the document shown.
    const char* uri = webkit_web_view_get_uri(desktop->view);
    if (uri == nullptr || !is_app_url(uri)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    desktop->bridge->receive(desktop->peer, text);
    g_free(text);
  });
}

// Navigation stays inside the page; a followed link to the web opens in the user's browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  return guarded(
      "Deciding on a navigation",
      [&]() -> gboolean {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          return FALSE;
        }
        auto* desktop = static_cast<Desktop*>(data);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string_view target = uri ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (is_app_url(target) || target == "about:blank" || target == "about:srcdoc")) {
          return FALSE;
        }
        if (webkit_navigation_action_is_user_gesture(action) && is_openable_url(target)) {
          (void)desktop->ui->open_with_system(uri);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      },
      FALSE);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  guarded("Following a page load", [&] {
    // A new document is coming: what was queued for the old one is no use to it.
    if (event == WEBKIT_LOAD_STARTED) static_cast<Desktop*>(data)->peer->reset();
  });
}

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer) {
  return guarded(
      "Reloading the page",
      [&]() -> gboolean {
        log::warn("[Keldora][Ostrel] The page's process ended ({}); reloading",
                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
        webkit_web_view_reload(view);
        return FALSE;
      },
      FALSE);
}

// Turns on one of WebKit's features by its identifier; one this WebKit does not know is left be.
void enable_feature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature)) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
      break;
    }
  }
  webkit_feature_list_unref(features);
}

WebKitWebView* create_web_view(Desktop& desktop) {
  const auto data_dir = desktop.data_dir / "webkit";
  const auto cache_dir = desktop.data_dir / "webkit-cache";
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // One local page from memory: no use for WebKit's page and resource caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(),
                                         serve_app_request, &desktop, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_user_script(content, bridge_script(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  if (test_hooks_enabled()) {
    if (const char* path = std::getenv("KELDORA_TEST_SCRIPT")) {
      std::ifstream file(path);
      std::stringstream text;
      text << file.rdbuf();
      add_user_script(content, text.str(), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
    }
  }
  g_signal_connect(content, "script-message-received::keldora", G_CALLBACK(on_script_message),
                   &desktop);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, std::getenv("KELDORA_DEVTOOLS") != nullptr);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, test_hooks_enabled());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (wants_damage_compositing({}))
    enable_feature(settings, "UseDamagingInformationForCompositing");

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &desktop);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &desktop);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return view;
}

// --- the window -----------------------------------------------------------------------------

void set_icons(GtkWindow* window) {
  GList* icons = nullptr;
  for (const char* name :
       {"/icons/keldora-32.png", "/icons/keldora-128.png", "/icons/keldora-128@2x.png"}) {
    const std::string_view png = shell_file(name);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader &&
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        icons = g_list_append(icons, g_object_ref(pixbuf));
      }
    }
    if (loader) g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(icons);
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// 80 % of the primary display, centred on it. Without a readable display the window keeps its
// initial 800 × 600.
void size_and_centre(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);  // logical pixels
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const auto size = main_window_size({.physical_width = double(area.width) * scale,
                                      .physical_height = double(area.height) * scale,
                                      .scale_factor = double(scale)});
  if (!size) return;
  const int width = static_cast<int>(std::lround(size->width));
  const int height = static_cast<int>(std::lround(size->height));
  gtk_window_resize(window, width, height);
  const auto place = centred({.x = double(area.x),
                              .y = double(area.y),
                              .width = double(area.width),
                              .height = double(area.height)},
                             width, height);
  gtk_window_move(window, static_cast<int>(std::lround(place.x)),
                  static_cast<int>(std::lround(place.y)));
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return guarded(
      "Closing the window",
      [&]() -> gboolean {
        static_cast<Desktop*>(data)->owner->shutdown();
        return FALSE;  // never vetoed: the window closes and the application ends
      },
      FALSE);
}

void on_destroy(GtkWidget*, gpointer data) {
  guarded("Ending the window", [&] {
    auto* desktop = static_cast<Desktop*>(data);
    desktop->peer->detach();
    desktop->view = nullptr;
    desktop->window = nullptr;
    gtk_main_quit();
  });
}

// A notification was chosen: the window comes forward and the page opens the service's logs.
void on_open_service(GSimpleAction*, GVariant* target, gpointer data) {
  guarded("Opening a notification's service", [&] {
    auto* desktop = static_cast<Desktop*>(data);
    const char* project = nullptr;
    const char* service = nullptr;
    g_variant_get(target, "(&s&s)", &project, &service);
    if (desktop->window) gtk_window_present(desktop->window);
    Json payload = Json::object();
    payload["projectId"] = project;
    payload["serviceId"] = service;
    desktop->peer->send_event("shell-open-service", to_json_text(payload));
  });
}

// Non-unique: two windows on two data directories each send their own notifications, and no
// launch is handed to another process this way (the owner's socket does that). Registration works
// without a session bus too; notify() then declines.
void start_application(Desktop& desktop) {
  desktop.application =
      g_application_new(std::string(kApplicationId).c_str(), G_APPLICATION_NON_UNIQUE);
  GSimpleAction* open = g_simple_action_new("open-service", G_VARIANT_TYPE("(ss)"));
  g_signal_connect(open, "activate", G_CALLBACK(on_open_service), &desktop);
  g_action_map_add_action(G_ACTION_MAP(desktop.application), G_ACTION(open));
  g_object_unref(open);
  GError* error = nullptr;
  if (!g_application_register(desktop.application, nullptr, &error)) {
    log::warn("[Keldora][Ostrel] Desktop notifications are off: {}", error->message);
    g_error_free(error);
    g_clear_object(&desktop.application);
  }
  desktop.ui->set_application(desktop.application);
}

// Another Keldora holds the directory: a window brings itself to the front and this launch ends
// quietly, as a second launch of a desktop application does; any other owner is named.
int bring_running_window_forward(const std::filesystem::path& data_dir,
                                 const control::OwnerStartError& error) {
  if (!error.held_by) {
    std::cerr << error.text << "\n";
    return 1;
  }
  if (auto client = control::connect_to_owner(data_dir); client && *client) {
    if ((*client)->invoke("owner:present", Json::object())) return 0;
  }
  std::cerr << error.text << "\n";
  return 1;
}

}  // namespace

bool init_desktop() {
  choose_rendering();
  g_set_prgname("keldora");
  gdk_set_program_class(std::string(kProductName).c_str());
  return gtk_init_check(nullptr, nullptr);
}

int run_desktop(const RunOptions& options) {
  Desktop desktop;
  auto data_dir = resolve_data_dir(options);
  if (!data_dir) return 1;
  desktop.data_dir = *data_dir;
  // Before the socket can start a service: a stop signal from now on is kept for the main loop
  // (it runs there only), never the default end with services left running.
  on_termination_signals([&desktop] {
    if (!desktop.owner) return;
    desktop.owner->shutdown();
    if (desktop.window) gtk_widget_destroy(GTK_WIDGET(desktop.window));
  });
  desktop.csp = content_security_policy(configured_connect_origins());
  desktop.peer =
      std::make_shared<WebViewPeer>(main_loop_schedule(), outbox_limits_from_environment());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  desktop.window = GTK_WINDOW(window);
  gtk_widget_set_name(window, std::string(kWindowLabel).c_str());
  gtk_window_set_title(desktop.window, std::string(kProductName).c_str());
  gtk_window_set_default_size(desktop.window, kInitialWidth, kInitialHeight);
  desktop.view = create_web_view(desktop);
  desktop.peer->attach(desktop.view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(desktop.view));
  size_and_centre(desktop.window);
  webkit_web_view_load_uri(desktop.view, (std::string(kAppOrigin) + "/index.html").c_str());

  auto owner =
      start_owner(desktop.data_dir, [&desktop, schedule = main_loop_schedule()](ReplyFn reply) {
        schedule([&desktop, reply = std::move(reply)] {
          if (desktop.window) {
            gtk_window_present(desktop.window);
            log::info("[Keldora][Ostrel] Another launch brought the window to the front");
          }
          reply(Json(nullptr));
        });
      });
  if (!owner) {
    desktop.peer->detach();
    gtk_widget_destroy(window);
    return bring_running_window_forward(desktop.data_dir, owner.error());
  }
  desktop.owner = std::move(*owner);
  Core& core = desktop.owner->core();
  desktop.owner->peers().add(desktop.peer);

  set_icons(desktop.window);
  desktop.ui = std::make_unique<GtkNativeUi>(desktop.window, [&desktop] {
    if (desktop.window) gtk_window_close(desktop.window);
  });
  desktop.facilities = std::make_unique<Facilities>(
      Facilities::Options{.ui = *desktop.ui,
                          .events = desktop.owner->peers(),
                          .pool = core.context().pool,
                          .test_hooks = test_hooks_enabled(),
                          .startup_stopped_processes = core.startup_report().stopped_processes});
  desktop.bridge = std::make_unique<Bridge>(core.dispatcher(), *desktop.facilities);
  start_application(desktop);

  g_signal_connect(desktop.view, "script-dialog", G_CALLBACK(GtkNativeUi::on_script_dialog),
                   desktop.ui.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &desktop);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &desktop);
  gtk_widget_show_all(window);

  gtk_main();
  desktop.owner->shutdown();
  // The socket (no more `owner:present` reaches for the window), the core, then the lock.
  desktop.owner.reset();
  desktop.ui->set_application(nullptr);
  g_clear_object(&desktop.application);
  return 0;
}

}  // namespace keldora::shell
