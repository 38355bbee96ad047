/*
 * Passes GLib's structured log records to the program's logger. Once route_glib_logs has installed
 * the writer, GLib calls it for each message, and it picks the domain and text out of the record's
 * fields, maps the level and writes the line.
 */
#include "glib_log.hpp"

#include <mutex>
#include <string>
#include <string_view>

#include "logging.hpp"

namespace quorvane::gui {

namespace {

// A negative length marks a zero-terminated string; otherwise exactly that many bytes count.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_to_logger(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain, message;
  for (gsize i = 0; i < count; ++i) {
    std::string_view key = fields[i].key;
    if (key == "GLIB_DOMAIN")
      domain = field_text(fields[i]);
    else if (key == "MESSAGE")
      message = field_text(fields[i]);
  }
  auto logger = logging::get(domain.empty() ? std::string_view("glib") : domain);
  auto mapped = glib_level(level);
  // The text is passed as an argument, so braces in it are not read as placeholders.
  logger->log(mapped, "{}", message);
  // An ERROR message ends the process once this returns: the line must be out before that.
  if (mapped >= spdlog::level::err) logger->flush();
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

spdlog::level::level_enum glib_level(GLogLevelFlags level) {
  // The level is a set of bits, so each is tested, the most severe first.
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return spdlog::level::err;
  if (level & G_LOG_LEVEL_WARNING) return spdlog::level::warn;
  if (level & G_LOG_LEVEL_MESSAGE) return spdlog::level::info;
  return spdlog::level::debug;
}

void route_glib_logs() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(&write_to_logger, nullptr, nullptr); });
}

}  // namespace quorvane::gui
