// The baseline for keldora's start-up and memory: a bare WebKitGTK window showing an empty page.
// Prints "FIRST_FRAME <epoch ms>" once the page's first frame after loading has been drawn, then
// runs until SIGTERM/SIGINT.  Usage: shell_bare_webview WIDTH HEIGHT
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Receives the time the page posted, already as text. The string belongs to the caller and is
// released with g_free.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("FIRST_FRAME %s\n", text);
  // Without the flush a reader on a pipe would not see the line until the buffer filled or the
  // program ended.
  std::fflush(stdout);
  g_free(text);
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  // Both sizes are needed; a lone argument is ignored and 800 x 600 used.
  const int width = argc > 2 ? std::atoi(argv[1]) : 800;
  const int height = argc > 2 ? std::atoi(argv[2]) : 600;
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  // The first callback runs before a frame is painted, the nested one before the next, by which
  // time the first has been produced. The page takes the time itself, so message delivery is not
  // included.
  WebKitUserScript* script = webkit_user_script_new(
      "requestAnimationFrame(() => requestAnimationFrame(() =>"
      " window.webkit.messageHandlers.bench.postMessage(String(Date.now()))));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr,
      nullptr);
  // Added before the load below, so that the script is in place for the page.
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  // GLib calls these handlers from the main loop, not in signal context, so quit may call GTK.
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  return 0;
}
