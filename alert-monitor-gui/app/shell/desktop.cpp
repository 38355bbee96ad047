/*
 * Brings tier A alerts to the user's attention and asks where to save an export. An alert is
 * turned into a notice on the calling thread and posted to the UI thread, where show() sets the
 * urgency hint and, if the limiter admits it, sends a notification. Clicking that activates the
 * action added by the constructor, which presents the window. Alerts shown before set_window() are
 * dropped. The file chooser is independent of this and reports through a callback.
 */
#include "desktop.hpp"

#include <cstdlib>
#include <fstream>

#include "logging.hpp"

namespace quorvane::gui::shell {

namespace {

const auto& log() {
  static const auto logger = logging::get("quorvane::gui::desktop");
  return logger;
}

}  // namespace

ShellNotifier::ShellNotifier(GtkApplication* app) : app_(app) {
  GSimpleAction* action = g_simple_action_new(kPresentAction, nullptr);
  // The handler receives a plain pointer to the notifier, which must therefore exist for as long
  // as the action can be activated.
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     auto* me = static_cast<ShellNotifier*>(self);
                     if (auto w = me->window_.lock()) {
                       log()->info("A notification was clicked: presenting the window");
                       gtk_window_present(w.get());
                     }
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
  g_object_unref(action);
}

void ShellNotifier::set_window(GtkWindow* window) {
  window_.reset(window);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, gpointer) {
                     // The signal fires on losing focus as well as on gaining it, hence the test.
                     if (gtk_window_is_active(w)) gtk_window_set_urgency_hint(w, FALSE);
                   }),
                   nullptr);
}

void ShellNotifier::tier_a_alert(const core::AlertRow& row) {
  // The notice is built before posting because `row` is only a reference and may be gone when the
  // UI thread runs the callback.
  post_to_ui([weak = weak_from_this(), notice = make_alert_notice(row)] {
    if (auto self = weak.lock()) self->show(notice);
  });
}

void ShellNotifier::show(const AlertNotice& notice) {
  auto w = window_.lock();
  // An active window already has the user's attention. Returning here also keeps such alerts from
  // counting in the limiter.
  if (!w || gtk_window_is_active(w.get())) return;
  // Set ahead of the limiter, so an alert whose notification is held back still marks the window.
  gtk_window_set_urgency_hint(w.get(), TRUE);
  if (!limiter_.admit(notice.symbol, NotificationLimiter::Clock::now())) return;
  // Without a session bus no notification service can be reached.
  if (!g_application_get_dbus_connection(G_APPLICATION(app_))) return;
  GNotification* n = g_notification_new(notice.title.c_str());
  g_notification_set_body(n, notice.body.c_str());
  g_notification_set_priority(n, G_NOTIFICATION_PRIORITY_HIGH);
  // The "app." prefix sends the click to the application's own action map, giving
  // "app.present-window".
  g_notification_set_default_action(n, (std::string("app.") + kPresentAction).c_str());
  // One notification per symbol on screen: a later one for the same symbol replaces it.
  const std::string id = "tier-a-" + notice.symbol;
  g_application_send_notification(G_APPLICATION(app_), id.c_str(), n);
  g_object_unref(n);
  log()->debug("Notified tier A alert of {}", notice.symbol);
}

void choose_export_file(GtkWindow* parent, const std::string& suggested_name,
                        std::function<void(std::optional<std::string>)> done) {
#ifdef QUORVANE_TEST_BUILD
  // Test builds: the end-to-end tests answer the chooser through a file instead of the desktop's dialog.
  if (const char* answer = std::getenv("QUORVANE_TEST_EXPORT_ANSWER"); answer && *answer) {
    // A file that cannot be opened yields an empty line and so counts as cancelled. In this branch
    // `done` runs before the function returns.
    std::ifstream in(answer);
    std::string path;
    std::getline(in, path);
    done(path.empty() ? std::nullopt : std::optional<std::string>(path));
    return;
  }
#endif
  // The caller owns a native chooser, even with a parent set; the response handler releases it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Export Alerts", parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                              "_Export", "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name.c_str());
  GtkFileFilter* csv = gtk_file_filter_new();
  gtk_file_filter_set_name(csv, "CSV files");
  gtk_file_filter_add_pattern(csv, "*.csv");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), csv);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);

  using Done = std::function<void(std::optional<std::string>)>;
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::optional<std::string> path;
        if (response == GTK_RESPONSE_ACCEPT) {
          // The name is null when the choice has no local path; `path` then stays empty, as if
          // cancelled.
          if (CharPtr name{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))}) path = name.get();
        }
        (*static_cast<Done*>(data))(std::move(path));
        // Must come after the callback: dropping the last reference destroys the closure, and with
        // it the Done object that `data` points to.
        g_object_unref(dialog);
      }),
      new Done(std::move(done)), [](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      GConnectFlags{});
  // Returns at once; `done` is called later from the main loop, when the user responds.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace quorvane::gui::shell
