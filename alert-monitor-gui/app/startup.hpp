#pragma once
// The back end's start: settings, shutdown signal and reconnect channels, the alert cache, AppState, and
// the four long-running tasks (cache writer, alert supervisor, pattern consumer, news consumer).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "alert_cache.hpp"
#include "app_state.hpp"
#include "emitter.hpp"
#include "notifications.hpp"
#include "settings.hpp"
#include "ws_connection.hpp"

namespace quorvane::gui {

// Replacements for tests; the program uses none of them.
struct StartupOverrides {
  // Used instead of the secret store when loading the settings.
  std::optional<KeyStore> keys;
  // Used instead of the settings file and secret store altogether.
  std::optional<RuntimeSettings> settings;
  // Used instead of <config_dir>/alert_cache.json.
  std::optional<std::filesystem::path> cache_path;
  // Extra trusted CA for the stream connections.
  core::TlsOptions tls;
};

struct Backend {
  std::shared_ptr<AppState> state;
  // Marked when the cache writer has made its final write and ended.
  std::shared_ptr<TaskDone> cache_writer_done;
};

// Builds AppState and starts the tasks on `executor` (the runtime's io_context executor; each task gets a
// strand of its own). Called once, on the UI thread, before the page loads. Never fails. `notifier` (may be
// none) shows tier A alerts on the desktop.
Backend start_backend(const boost::asio::any_io_executor& executor, std::shared_ptr<Emitter> app,
                      const StartupOverrides& overrides = {}, std::shared_ptr<DesktopNotifier> notifier = nullptr);

// Raises the application shutdown signal: the consumers stop and the cache writer writes a last copy.
void request_shutdown(AppState& state);

// request_shutdown, then waits at most `limit` for the cache writer's final write. True when it finished.
bool shutdown_and_wait(const Backend& backend, std::chrono::milliseconds limit);

}  // namespace quorvane::gui
