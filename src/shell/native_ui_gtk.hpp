#pragma once
// The window's native facilities: the system opener, the folder picker and message dialogs,
// also used for the page's window.alert/window.confirm. Main thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "shell/facilities.hpp"

namespace keldora::shell {

class GtkNativeUi final : public NativeUi {
 public:
  // `request_close` closes the window the way the user's close button does.
  GtkNativeUi(GtkWindow* window, std::function<void()> request_close)
      : window_(window), request_close_(std::move(request_close)) {}

  void open_url(const std::string& url, ReplyFn reply) override;
  void pick_folder(const std::optional<std::string>& start, ReplyFn reply) override;
  void alert(const std::string& message, ReplyFn reply) override;
  void confirm(const std::string& message, ReplyFn reply) override;
  // A GNotification of `application` whose default action is its "app.open-service" action with
  // (projectId, serviceId). One per service: a newer one replaces the older.
  void notify(const Notification& notification, ReplyFn reply) override;
  void request_close() override { request_close_(); }

  // The registered application notifications go through; none (null) means none can be sent.
  void set_application(GApplication* application) { application_ = application; }

  // Opens `uri` with the user's default handler; false (and a warning) on failure.
  bool open_with_system(const char* uri, std::string* error = nullptr);

  // Handler of WebKitWebView::script-dialog: alert and confirm become native dialogs; prompt and
  // the leave-page question keep WebKit's own.
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);

 private:
  gboolean show_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog);
  // Shows a modal message dialog and calls `done` with whether the user accepted it.
  void show_message(GtkMessageType type, GtkButtonsType buttons, const std::string& message,
                    std::function<void(bool)> done);

  GtkWindow* window_;
  std::function<void()> request_close_;
  GApplication* application_ = nullptr;
};

}  // namespace keldora::shell
