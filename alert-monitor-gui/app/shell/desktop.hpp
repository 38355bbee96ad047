#pragma once
// The program's ties to the desktop beyond its window: notifications of tier A alerts (GNotification
// through the GApplication, and the window's urgency hint) and the file chooser of the alert export.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gobject.hpp"
#include "notifications.hpp"

namespace quorvane::gui::shell {

// Shows tier A alerts while the window is not focused. Alerts arrive on any thread; everything else happens
// on the UI thread.
class ShellNotifier final : public DesktopNotifier, public std::enable_shared_from_this<ShellNotifier> {
 public:
  // The name of the application action that a click on a notification activates ("app." + this).
  static constexpr const char* kPresentAction = "present-window";

  // UI thread: adds the present-window action to `app`.
  explicit ShellNotifier(GtkApplication* app);
  // UI thread: the window to present and to mark urgent; its urgency hint is cleared whenever it gains focus.
  void set_window(GtkWindow* window);

  void tier_a_alert(const core::AlertRow& row) override;

 private:
  void show(const AlertNotice& notice);

  GtkApplication* app_;  // lives as long as the shell, which outlives every notifier call on the UI thread
  WeakRef<GtkWindow> window_;
  NotificationLimiter limiter_;
};

// Asks the user for the export file (GtkFileChooserNative, modal to `parent`) and calls `done` on the UI
// thread with the path, or none when cancelled. Test builds take the answer from the file named by
// QUORVANE_TEST_EXPORT_ANSWER when it is set (its first line is the path; an empty file cancels).
void choose_export_file(GtkWindow* parent, const std::string& suggested_name,
                        std::function<void(std::optional<std::string>)> done);

}  // namespace quorvane::gui::shell
