#pragma once
// Messages that GLib, GTK, WebKit and the other GLib-based libraries of the process log go to the
// program's logger (target: their log domain), with their levels mapped, instead of to standard error in
// GLib's own format.

#include <glib.h>
#include <spdlog/common.h>

namespace quorvane::gui {

// GLib's level as one of the program's: ERROR and CRITICAL -> ERROR, WARNING -> WARN, MESSAGE -> INFO,
// INFO and DEBUG -> DEBUG (GLib itself hides those two unless asked to).
spdlog::level::level_enum glib_level(GLogLevelFlags level);

// Installs the writer. GLib accepts one writer per process, set before its first message: call it first
// thing in main. Later calls do nothing.
void route_glib_logs();

}  // namespace quorvane::gui
