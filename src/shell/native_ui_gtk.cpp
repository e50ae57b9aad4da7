/*
 * Shows GTK dialogs, opens URLs and sends desktop notifications, answering the requester through a
 * callback. Dialogs don't block: the callback sits in a heap-allocated state passed as the
 * signal's user data, and the response handler takes that state back, lets go of the dialog and
 * then answers. alert, confirm and the page's script dialogs all go through show_message, while
 * open_url and notify answer before they return.
 */
#include "shell/native_ui_gtk.hpp"

#include <filesystem>
#include <functional>
#include <memory>

#include "lib/log.hpp"
#include "shell/app_info.hpp"
#include "shell/guarded.hpp"

namespace keldora::shell {
namespace {

struct DialogDone {
  std::function<void(bool)> done;
};

// Owns `data` from here on, so the state is freed even if `done` throws. Closing the dialog by
// Escape or its close button arrives as another response code and counts as not accepted.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogDone> state(static_cast<DialogDone*>(data));
  // Destroyed before the callback runs, so the modal dialog no longer blocks the window while
  // `done` works.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  guarded("Answering a dialog",
          [&] { state->done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES); });
}

struct PickerState {
  GtkFileChooserNative* chooser;
  ReplyFn reply;
};

void answer_picker(GtkNativeDialog* dialog, gint response, PickerState& state);

void on_picker_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PickerState> state(static_cast<PickerState*>(data));
  guarded("Answering the folder picker", [&] { answer_picker(dialog, response, *state); });
}

// Replies with the chosen path as a string, or with null when the user cancels or the choice has
// no local path.
void answer_picker(GtkNativeDialog* dialog, gint response, PickerState& state) {
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    // GTK hands over a newly allocated string, hence the copy and the g_free.
    if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      result = std::string(path);
      g_free(path);
    }
  }
  // Drops the reference pick_folder got on creation; a native chooser is not a widget, so no
  // parent window frees it. The path must be read before this.
  g_object_unref(state.chooser);
  state.reply(std::move(result));
}

}  // namespace

bool GtkNativeUi::open_with_system(const char* uri, std::string* error) {
  GError* failure = nullptr;
  if (gtk_show_uri_on_window(window_, uri, GDK_CURRENT_TIME, &failure)) return true;
  log::warn("[Keldora][Ostrel] Failed to open a URL with the system opener: {}", failure->message);
  // Copied out here because the message belongs to `failure`, which is freed next.
  if (error) *error = failure->message;
  g_error_free(failure);
  return false;
}

void GtkNativeUi::open_url(const std::string& url, ReplyFn reply) {
  std::string error;
  if (open_with_system(url.c_str(), &error)) return reply(Json(nullptr));
  reply(std::unexpected("failed to open " + url + ": " + error));
}

void GtkNativeUi::pick_folder(const std::optional<std::string>& start, ReplyFn reply) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Choose a folder", window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // With an error code, a start folder that is missing or can't be examined gives false instead of
  // throwing, and the picker opens at GTK's own default.
  std::error_code ec;
  if (start && std::filesystem::is_directory(*start, ec)) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
  }
  // Carries both the chooser reference and the reply to on_picker_response, which deletes it.
  auto* state = new PickerState{chooser, std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_picker_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkNativeUi::show_message(GtkMessageType type, GtkButtonsType buttons,
                               const std::string& message, std::function<void(bool)> done) {
  // The text goes through "%s" because GTK expects a printf format: a message such as "50% done"
  // would otherwise be read as one.
  GtkWidget* dialog = gtk_message_dialog_new(
      window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      buttons, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(kProductName).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new DialogDone{std::move(done)});
  gtk_widget_show(dialog);
}

void GtkNativeUi::alert(const std::string& message, ReplyFn reply) {
  show_message(GTK_MESSAGE_INFO, GTK_BUTTONS_OK, message,
               [reply = std::move(reply)](bool) { reply(Json(nullptr)); });
}

// Replies true only for OK; Cancel and closing the dialog both give false.
void GtkNativeUi::confirm(const std::string& message, ReplyFn reply) {
  show_message(GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, message,
               [reply = std::move(reply)](bool accepted) { reply(Json(accepted)); });
}

void GtkNativeUi::notify(const Notification& notification, ReplyFn reply) {
  // Notifications travel over the session bus; without one GLib would only complain.
  if (application_ == nullptr || g_application_get_dbus_connection(application_) == nullptr) {
    return reply(std::unexpected(std::string("desktop notifications need a session bus")));
  }
  // GLib returns a reference the caller owns; sending doesn't take it, so it is released below.
  GNotification* shown = g_notification_new(notification.title.c_str());
  if (!notification.body.empty()) g_notification_set_body(shown, notification.body.c_str());
  g_notification_set_default_action_and_target_value(
      shown, "app.open-service",
      g_variant_new("(ss)", notification.project_id.c_str(), notification.service_id.c_str()));
  // Ids may hold any text; the notification's id only has to tell services apart.
  const std::string id =
      "service-" + std::to_string(std::hash<std::string>{}(notification.project_id + '\n' +
                                                           notification.service_id));
  // The same project and service hash to the same id, which makes GLib replace the earlier
  // notification. The null reply below means it was handed over, not that the user saw it.
  g_application_send_notification(application_, id.c_str(), shown);
  g_object_unref(shown);
  reply(Json(nullptr));
}

// A C callback can't be a member function, so the object comes in as the signal's user data.
gboolean GtkNativeUi::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog,
                                       gpointer self) {
  return guarded(
      "Showing a page dialog",
      [&] { return static_cast<GtkNativeUi*>(self)->show_script_dialog(view, dialog); }, FALSE);
}

gboolean GtkNativeUi::show_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog) {
  auto* ui = this;
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE tells WebKit the signal was not handled, so it runs its own dialog.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  // Answered asynchronously: the page's script waits, the window stays responsive.
  webkit_script_dialog_ref(dialog);
  const bool is_confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  ui->show_message(is_confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                   is_confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                   webkit_script_dialog_get_message(dialog), [dialog, is_confirm](bool accepted) {
                     // Only a confirm dialog has an answer to set, and it must be set before the
                     // close, which lets the waiting script continue.
                     if (is_confirm) webkit_script_dialog_confirm_set_confirmed(dialog, accepted);
                     webkit_script_dialog_close(dialog);
                     // Balances the reference taken above, which kept the dialog alive after the
                     // signal handler returned.
                     webkit_script_dialog_unref(dialog);
                   });
  return TRUE;
}

}  // namespace keldora::shell
