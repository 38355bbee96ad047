#include "supervisor.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alert_cache.hpp"
#include "credentials.hpp"
#include "json_writer.hpp"
#include "logging.hpp"
#include "news_json.hpp"
#include "quic_consumer.hpp"
#include "ws_consumer.hpp"

namespace quorvane::gui {

namespace asio = boost::asio;
using core::AlertEvent;

namespace {

spdlog::logger& log() {
  static const auto logger = logging::get("supervisor");
  return *logger;
}

// One consumer run: its shutdown flag, its event channel and a handle to cancel its task.
struct RunningConsumer {
  std::shared_ptr<core::WatchedBool> shutdown;
  std::shared_ptr<core::AlertEventChannel> events;
  std::shared_ptr<asio::cancellation_signal> cancel;
  asio::strand<asio::any_io_executor> strand;
  std::string display_name;

  // Sets the flag, cancels the task at once and lets go of the channel (a send in progress fails).
  void stop() {
    shutdown->set(true);
    asio::post(strand, [cancel = cancel] { cancel->emit(asio::cancellation_type::terminal); });
    core::shut_channel(*events);
  }
};

RunningConsumer start_one(const SupervisorInputs& in, const ReconnectConfig& config) {
  RunningConsumer rc{core::WatchedBool::create(in.executor, false),
                     std::make_shared<core::AlertEventChannel>(in.executor, core::kAlertEventChannelCapacity),
                     std::make_shared<asio::cancellation_signal>(), asio::make_strand(in.executor), ""};
  auto done = [cancel = rc.cancel](std::exception_ptr) {
    // The consumer's own errors never reach the supervisor; a cancelled task ends here too.
  };
  auto token = asio::bind_cancellation_slot(rc.cancel->slot(), std::move(done));
  if (config.protocol == "quic") {
    log().info("Starting QUIC alert consumer: {}", config.quic_url);
    rc.display_name = "QUIC";
    asio::co_spawn(
        rc.strand,
        [consumer = core::QuicConsumer(config.quic_url, config.api_key, in.tls.extra_ca_file), events = rc.events,
         watcher = rc.shutdown->watch()]() mutable -> asio::awaitable<void> {
          co_await consumer.run(events, std::move(watcher));
        },
        std::move(token));
  } else {
    std::string url = build_ws_url_with_auth(config.ws_url, config.api_key);
    log().info("Starting WebSocket consumer: {}", config.ws_url);
    rc.display_name = "WebSocket";
    asio::co_spawn(rc.strand,
                   core::WebSocketConsumer::run(core::WebSocketConsumer(std::move(url), in.tls), rc.events,
                                                rc.shutdown->watch()),
                   std::move(token));
  }
  return rc;
}

}  // namespace

bool tier_admitted(types::QualityTier tier, std::string_view min_tier) {
  std::string upper(min_tier);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "A") return tier == types::QualityTier::A;
  if (upper == "B") return tier == types::QualityTier::A || tier == types::QualityTier::B;
  return true;
}

std::string connection_status_json(bool connected, std::string_view protocol) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("connected").boolean(connected);
  if (connected) w.key("protocol").string(protocol);
  w.end_object();
  return out;
}

void process_alert_row(Emitter& app, std::shared_ptr<const core::AlertRow> row, const SharedSettings& settings,
                       AlertList& alerts, core::Notifier& cache_notify, DesktopNotifier* notifier) {
  struct Limits {
    bool admitted;
    std::uint64_t max_alerts;
    bool audio;
    bool desktop;
  };
  Limits limits = settings.with_read([&](const RuntimeSettings& s) {
    return Limits{tier_admitted(row->tier, s.min_tier), s.max_alerts, s.audio_alerts, s.desktop_notifications};
  });
  if (!limits.admitted) return;
  const bool tier_a = row->tier == types::QualityTier::A;
  if (notifier != nullptr && limits.desktop && tier_a) notifier->tier_a_alert(*row);
  // The list and the event share the decoded row; its JSON text for the page is written where the batch
  // for the page is written.
  store_alert(alerts, row, limits.max_alerts);
  cache_notify.notify();
  app.emit_alert_row(std::move(row));
  if (limits.audio && tier_a) app.emit("audio-alert", "null");
}

void process_alert_row(Emitter& app, core::AlertRow&& row, const SharedSettings& settings, AlertList& alerts,
                       core::Notifier& cache_notify, DesktopNotifier* notifier) {
  process_alert_row(app, std::make_shared<const core::AlertRow>(std::move(row)), settings, alerts, cache_notify,
                    notifier);
}

namespace {

// What the order watcher hands to the supervisor loop. Both run on one strand.
struct Orders {
  explicit Orders(const asio::any_io_executor& ex) : taken(ex) {}

  std::optional<ReconnectConfig> config;  // taken from the reconnect channel, not yet served
  core::Notifier taken;                   // the loop has served `config`
  asio::cancellation_signal cut;          // ends the loop's wait for an event
  bool loop_waiting = false;

  void wake_loop() {
    if (loop_waiting) cut.emit(asio::cancellation_type::terminal);
  }
};

// Watches the shutdown flag and the reconnect channel beside the supervisor loop and cuts its wait short
// when either has something, so that the loop's frequent wait (the next event) is a single receive. It
// takes at most one order at a time: the next stays in the channel until the loop has served this one.
asio::awaitable<void> watch_orders(std::shared_ptr<Orders> orders, core::WatchedBool::Watcher shutdown,
                                   std::shared_ptr<ReconnectChannel> reconnect_rx) {
  for (;;) {
    if (orders->config) {
      co_await asio::experimental::make_parallel_group(shutdown.async_wake(), orders->taken.async_wait())
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    } else {
      auto [order, shutdown_ec, config_ec, config] =
          co_await asio::experimental::make_parallel_group(shutdown.async_wake(),
                                                           reconnect_rx->async_receive(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      (void)order;
      (void)shutdown_ec;
      if (!config_ec) orders->config = std::move(config);
    }
    const bool stopping = shutdown.has_changed() && shutdown.mark_seen();
    orders->wake_loop();
    if (stopping) co_return;
  }
}

asio::awaitable<void> supervise(SupervisorInputs in, core::WatchedBool::Watcher shutdown) {
  ReconnectConfig config = in.config;
  RunningConsumer current = start_one(in, config);
  bool events_open = true;
  // Stands in for a closed event channel in the wait below; nothing is ever sent on it.
  core::AlertEventChannel idle(in.executor, 1);
  auto orders = std::make_shared<Orders>(in.executor);
  asio::co_spawn(co_await asio::this_coro::executor, watch_orders(orders, shutdown, in.reconnect_rx),
                 asio::detached);

  auto handle_event = [&](AlertEvent& event) {
    switch (event.kind) {
      case AlertEvent::Kind::Alert:
        process_alert_row(*in.app,
                          std::shared_ptr<const core::AlertRow>(
                              std::move(std::get<std::unique_ptr<core::AlertRow>>(event.payload))),
                          *in.settings, *in.alerts, *in.cache_notify, in.notifier.get());
        break;
      case AlertEvent::Kind::NewsContext:
        in.app->emit("news-context", core::news_context_to_json(*event.context()));
        break;
      case AlertEvent::Kind::Connected:
        in.connected->set(true);
        in.app->emit("connection-status", connection_status_json(true, current.display_name));
        log().info("Connected via {}", current.display_name);
        break;
      case AlertEvent::Kind::Disconnected:
        in.connected->set(false);
        in.app->emit("connection-status", connection_status_json(false, current.display_name));
        log().info("Disconnected from {}", current.display_name);
        break;
    }
  };
  auto handle_reconnect = [&](ReconnectConfig& next) {
    log().info("Reconnect requested, stopping current consumer");
    current.stop();
    config = std::move(next);
    current = start_one(in, config);
    events_open = true;
  };

  std::optional<ReconnectConfig> got_config;
  std::optional<AlertEvent> got_event;
  for (;;) {
    // Take what is ready, serving the sources in random order.
    if (!got_config && !got_event) {
      for (int source : core::random_order<3>()) {
        if (source == 0 && shutdown.has_changed()) break;
        if (source == 1 && orders->config) {
          got_config = std::move(orders->config);
          orders->config.reset();
          orders->taken.notify();
          break;
        }
        if (source == 2 && events_open &&
            current.events->try_receive([&](boost::system::error_code ec, AlertEvent e) {
              if (!ec) got_event = std::move(e);
            }))
          break;
      }
    }
    if (shutdown.has_changed() && shutdown.mark_seen()) {
      log().info("Consumer shutting down");
      current.stop();
      co_return;
    }
    if (got_config || got_event) {
      // Both may have arrived together: their order is random; an event from a consumer that has just
      // been replaced is dropped with its channel.
      bool config_first = got_config && (!got_event || core::random_order<2>()[0] == 0);
      if (config_first) {
        handle_reconnect(*got_config);
        got_event.reset();
      } else {
        handle_event(*got_event);
        got_event.reset();
        if (got_config) handle_reconnect(*got_config);
      }
      got_config.reset();
      continue;
    }

    // Nothing is ready: wait for the next event; the order watcher cuts the wait short for the others.
    auto events_channel = current.events;  // kept alive across the wait
    auto& event_source = events_open ? *events_channel : idle;
    orders->loop_waiting = true;
    auto [event_ec, event_value] = co_await event_source.async_receive(
        asio::bind_cancellation_slot(orders->cut.slot(), asio::as_tuple(asio::use_awaitable)));
    orders->loop_waiting = false;
    orders->cut.slot().clear();
    if (!event_ec) {
      got_event = std::move(event_value);
    } else if (events_open && event_ec == asio::experimental::error::channel_closed &&
               events_channel == current.events) {
      // The channel was closed: its consumer has ended. Wait on the other two sources only. (A receive
      // cut short by the order watcher is cancelled, which says nothing about the channel.)
      events_open = false;
    }
  }
}

}  // namespace

asio::awaitable<void> start_consumer(SupervisorInputs in, core::WatchedBool::Watcher shutdown) {
  // The loop and its order watcher share one strand.
  auto strand = asio::make_strand(in.executor);
  co_await asio::co_spawn(strand, supervise(std::move(in), std::move(shutdown)), asio::use_awaitable);
}

}  // namespace quorvane::gui
