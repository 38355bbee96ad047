#pragma once
// The alert supervisor: runs the alert consumer that the settings choose (WebSocket or QUIC), turns its
// reports into effects (alert list, cache-writer wake-up, page events, the connection flag), restarts it
// on reconnect orders and stops it at application shutdown.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_state.hpp"
#include "consumer.hpp"
#include "emitter.hpp"
#include "notifications.hpp"
#include "ws_connection.hpp"

namespace quorvane::gui {

// The connection settings of the alert stream, and the order by which the settings commands ask the
// supervisor to restart its consumer.
struct ReconnectConfig {
  std::string ws_url;  // without the API key
  std::optional<std::string> api_key;
  std::string protocol;  // exactly "quic" selects QUIC; anything else WebSocket
  std::string quic_url;
};

// Everything the supervisor works with.
struct SupervisorInputs {
  // The runtime's executor (not a strand); each consumer runs on a strand of its own made from it.
  boost::asio::any_io_executor executor;
  std::shared_ptr<Emitter> app;
  ReconnectConfig config;
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<AlertList> alerts;
  std::shared_ptr<core::Notifier> cache_notify;
  std::shared_ptr<ConnectionFlag> connected;
  std::shared_ptr<ReconnectChannel> reconnect_rx;
  // Extra trusted CA for both transports (tests); verification is never switched off.
  core::TlsOptions tls;
  // Shows tier A alerts on the desktop (none: no notifications).
  std::shared_ptr<DesktopNotifier> notifier{};
};

// The supervisor task; returns at application shutdown.
boost::asio::awaitable<void> start_consumer(SupervisorInputs in, core::WatchedBool::Watcher shutdown);

// One alert row: tier filter (min_tier), append and trim (max_alerts, one row per alert), wake the cache
// writer, emit "new-alert" and, for tier A with audio_alerts on, "audio-alert". A tier A row is also handed
// to `notifier` (when given) while desktop_notifications is on.
void process_alert_row(Emitter& app, std::shared_ptr<const core::AlertRow> row, const SharedSettings& settings,
                       AlertList& alerts, core::Notifier& cache_notify, DesktopNotifier* notifier = nullptr);
void process_alert_row(Emitter& app, core::AlertRow&& row, const SharedSettings& settings, AlertList& alerts,
                       core::Notifier& cache_notify, DesktopNotifier* notifier = nullptr);

// True when a row of `tier` passes the minimum tier text ("A": A only; "B": A and B; anything else: all),
// compared without regard to letter case.
bool tier_admitted(types::QualityTier tier, std::string_view min_tier);

// The "connection-status" payload: {"connected":true,"protocol":"<name>"} or {"connected":false}.
std::string connection_status_json(bool connected, std::string_view protocol);

}  // namespace quorvane::gui
