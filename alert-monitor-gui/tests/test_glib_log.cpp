// GLib's messages (those of GTK and WebKit among them) in the program's log, with their levels mapped.

#include <glib.h>
#include <gtest/gtest.h>

#include "glib_log.hpp"
#include "logging.hpp"

using namespace quorvane;

TEST(GlibLog, MessagesReachTheLoggerUnderTheirDomainWithMappedLevels) {
  gui::route_glib_logs();
  gui::route_glib_logs();  // a second call changes nothing
  struct Case {
    const char* domain;
    GLogLevelFlags level;
    const char* message;
    const char* line;  // what the program's log shows
  };
  const Case cases[] = {
      {"Gtk", G_LOG_LEVEL_WARNING, "cannot do that", " WARN Gtk: cannot do that"},
      {"GLib-GIO", G_LOG_LEVEL_CRITICAL, "assertion failed", "ERROR GLib-GIO: assertion failed"},
      {"WebKit", G_LOG_LEVEL_MESSAGE, "hello", " INFO WebKit: hello"},
      {"Gdk", G_LOG_LEVEL_INFO, "some info", "DEBUG Gdk: some info"},
      {"Gdk", G_LOG_LEVEL_DEBUG, "details", "DEBUG Gdk: details"},
      {nullptr, G_LOG_LEVEL_WARNING, "no domain", " WARN glib: no domain"},
  };
  for (const auto& c : cases) {
    logging::Capture capture;
    g_log(c.domain, c.level, "%s", c.message);
    EXPECT_TRUE(capture.contains(c.line)) << c.line;
  }
  // Structured messages too, with their fields.
  logging::Capture capture;
  g_log_structured("Gtk", G_LOG_LEVEL_WARNING, "CODE_FILE", "x.c", "MESSAGE", "structured %d", 7);
  EXPECT_TRUE(capture.contains(" WARN Gtk: structured 7"));
  EXPECT_EQ(gui::glib_level(static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)),
            spdlog::level::err);
}
