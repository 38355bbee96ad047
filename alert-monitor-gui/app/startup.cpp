/*
 * Brings the back end up in dependency order: the settings come first, since the cache limit, the
 * stream URLs and the key are taken from them, then one AppState is filled, and only then are the
 * four tasks spawned. The tasks share that state's channels, flags and alert list through shared
 * pointers, and each gets its own watcher of one shutdown signal. To stop, the signal is raised
 * and only the cache writer's completion mark is waited for.
 */
#include "startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "credentials.hpp"
#include "logging.hpp"
#include "news_consumer.hpp"
#include "pattern_consumer.hpp"
#include "supervisor.hpp"

namespace quorvane::gui {

namespace asio = boost::asio;

namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("startup");
  return *logger;
}

// Starts a detached task on a strand of its own; an escaping exception is logged, never rethrown.
void spawn_task(const asio::any_io_executor& ex, std::string_view name, asio::awaitable<void> task) {
  // The strand keeps one task's handlers from running at the same time, which run_stream_consumer
  // requires, while different tasks may still run in parallel. The name is copied because the
  // handler can run long after this function has returned.
  asio::co_spawn(asio::make_strand(ex), std::move(task), [name = std::string(name)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      log().error("Task {} ended with an error: {}", name, err.what());
    }
  });
}

}  // namespace

Backend start_backend(const asio::any_io_executor& executor, std::shared_ptr<Emitter> app,
                      const StartupOverrides& overrides, std::shared_ptr<DesktopNotifier> notifier) {
  // 1-2. Settings.
  std::optional<RuntimeSettings> loaded;
  if (overrides.settings) {
    loaded = overrides.settings;
  } else {
    loaded = overrides.keys ? RuntimeSettings::load(*overrides.keys) : RuntimeSettings::load();
    if (!loaded)
      log().info("No saved settings found, using built-in defaults. Configure WebSocket URL in Settings.");
    if (auto path = RuntimeSettings::settings_path()) {
      std::error_code ec;
      if (std::filesystem::exists(*path, ec)) log().info("Loaded saved settings from Some(\"{}\")", path->string());
    }
  }
  RuntimeSettings settings = loaded ? std::move(*loaded) : RuntimeSettings::defaults();

  // 3. Shutdown signal and reconnect channels.
  auto state = std::make_shared<AppState>();
  // Starts as false and exists before any task does: the four watchers come from this one object,
  // so a single set(true) reaches them all.
  state->shutdown_tx = core::WatchedBool::create(executor, false);
  state->reconnect_tx = std::make_shared<ReconnectChannel>(executor, core::kReconnectChannelCapacity);
  state->pattern_reconnect_tx = std::make_shared<WsReconnectChannel>(executor, core::kReconnectChannelCapacity);
  state->news_reconnect_tx = std::make_shared<WsReconnectChannel>(executor, core::kReconnectChannelCapacity);

  // 4. Alert cache.
  state->cache_path = overrides.cache_path ? *overrides.cache_path : default_cache_path();
  auto initial = load_alert_cache(state->cache_path, static_cast<std::size_t>(settings.max_alerts));

  // 5-6. The shared values.
  state->alerts = std::make_shared<AlertList>(std::move(initial));
  state->cache_notify = std::make_shared<core::Notifier>(executor);
  state->connected = std::make_shared<ConnectionFlag>(false);
  state->pattern_connected = std::make_shared<ConnectionFlag>(false);
  state->news_connected = std::make_shared<ConnectionFlag>(false);
  // The key, the base URL and the alert configuration are copied out before `settings` is moved
  // into the shared value; read after that move, they would come from a moved-from object.
  const std::optional<std::string> api_key = settings.api_key;
  const std::string base = settings.api_url_or_default();
  ReconnectConfig alert_config{derive_ws_url(base, "/api/ws/alerts"), api_key, settings.protocol, settings.quic_url};
  state->settings = std::make_shared<SharedSettings>(std::move(settings));

  // The completion mark is made before the writer starts, because the writer and the returned
  // Backend must hold the same object.
  Backend backend{state, std::make_shared<TaskDone>()};

  // 8. Cache writer.
  spawn_task(executor, "cache writer",
             start_cache_writer(state->cache_path, state->shutdown_tx->watch(), state->cache_notify, state->alerts,
                                backend.cache_writer_done));

  // 9. Alert supervisor.
  SupervisorInputs supervisor{executor,
                              app,
                              std::move(alert_config),
                              state->settings,
                              state->alerts,
                              state->cache_notify,
                              state->connected,
                              state->reconnect_tx,
                              overrides.tls,
                              std::move(notifier)};
  spawn_task(executor, "supervisor", start_consumer(std::move(supervisor), state->shutdown_tx->watch()));

  // 10. Pattern consumer.
  std::string pattern_url = derive_ws_url(base, "/api/ws/patterns");
  log().info("Starting pattern WebSocket consumer: {}", pattern_url);
  // The URL and key are the values at start; a later change reaches this consumer through its own
  // reconnect channel.
  spawn_task(executor, "pattern consumer",
             start_pattern_consumer(
                 {pattern_url, api_key, app, state->pattern_connected, state->pattern_reconnect_tx, overrides.tls},
                 state->shutdown_tx->watch()));

  // 11. News consumer.
  std::string news_url = derive_ws_url(base, "/api/ws/news");
  log().info("Starting news WebSocket consumer: {}", news_url);
  spawn_task(executor, "news consumer",
             start_news_consumer({news_url, api_key, app, state->news_connected, state->news_reconnect_tx, overrides.tls},
                                 state->shutdown_tx->watch()));
  return backend;
}

void request_shutdown(AppState& state) { state.shutdown_tx->set(true); }

// The writer runs on the executor given to start_backend, so that executor must still be running
// during the wait, or the final write cannot finish. The consumers are told to stop but are not
// waited for.
bool shutdown_and_wait(const Backend& backend, std::chrono::milliseconds limit) {
  request_shutdown(*backend.state);
  return backend.cache_writer_done->wait_for(limit);
}

}  // namespace quorvane::gui
