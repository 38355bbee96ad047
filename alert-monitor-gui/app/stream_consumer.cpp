/*
 * Runs one stream as a repeating cycle of connecting, serving the session and pausing before the
 * next attempt. In each phase the shutdown signal and the reconnect channel are watched beside the
 * phase's own work, so neither has to wait for a slow server or for the pause to end. While
 * connected, a reader passes messages to the decoder, and the main loop deals only with stopping,
 * new orders and the reader's end. The connection flag and its status event are changed together.
 * An order replaces the URL and key used by the next attempt.
 */
#include "stream_consumer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "consumer.hpp"
#include "credentials.hpp"
#include "logging.hpp"
#include "server_message.hpp"

namespace quorvane::gui {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using core::WsConnection;

namespace {

constexpr auto kRetryDelay = std::chrono::seconds(5);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

// Cleans up on each way out of the connected block, exceptions included, and before the retry
// delay begins. The reader goes first, then its connection. After an orderly end the reader has
// already been stopped, so stop() must tolerate a second call.
struct SessionGuard {
  std::shared_ptr<WsConnection> conn;
  std::shared_ptr<core::WsReader> reader;
  ~SessionGuard() {
    if (reader) reader->stop();
    if (conn) conn->abort();
  }
};

// Lost also covers a session given up for a reconnect order: all but Shutdown go on to the delay.
enum class SessionEnd { Shutdown, Lost };

}  // namespace

// `texts` is held by reference across suspensions and by the reader's handlers, so the caller must
// keep it alive for the whole run.
asio::awaitable<void> run_stream_consumer(StreamConsumerInputs in, core::WatchedBool::Watcher shutdown,
                                          const StreamTexts& texts, StreamDecoder decode) {
  auto logger = logging::get(texts.logger);
  auto& log = *logger;
  auto ex = co_await asio::this_coro::executor;
  // The flag is set before the event is sent, so whoever reads the flag in response to the event
  // finds the new value.
  auto set_flag = [&](bool value) {
    in.flag->set(value);
    in.app->emit(texts.status_event, value ? "true" : "false");
  };
  auto take_config = [&](WsReconnectConfig& c) {
    in.url = std::move(c.url);
    in.api_key = std::move(c.api_key);
  };
  auto try_take_config = [&]() -> std::optional<WsReconnectConfig> {
    std::optional<WsReconnectConfig> got;
    // The handler runs inside this call or not at all, so capturing the local `got` by reference
    // is sound. An error leaves it empty, just as when no order is there.
    in.reconnect_rx->try_receive([&](boost::system::error_code ec, WsReconnectConfig c) {
      if (!ec) got = std::move(c);
    });
    return got;
  };
  bool reconnect_open = true;
  // Stands in for a closed reconnect channel in the waits below; nothing is ever sent on it.
  WsReconnectChannel idle(ex, 1);
  // Evaluated afresh for each wait. A receive on a closed channel completes at once, so without
  // the switch to `idle` the loops would spin.
  auto config_source = [&]() -> WsReconnectChannel& { return reconnect_open ? *in.reconnect_rx : idle; };
  // A receive that lost the race to another wait is cancelled (channel_cancelled); only a closed channel
  // means that no order can come any more.
  auto note_config_error = [&](boost::system::error_code ec) {
    if (ec == asio::experimental::error::channel_closed) reconnect_open = false;
  };

  // The next reconnect order; once the channel is closed, none comes (the wait lasts until cancelled).
  auto next_order = [&]() -> asio::awaitable<WsReconnectConfig> {
    for (;;) {
      auto [ec, config] = co_await config_source().async_receive(asio::as_tuple(asio::use_awaitable));
      if (!ec) co_return std::move(config);
      // A cancelled receive must leave by exception: looping again would start a new receive after
      // another branch had already won.
      if (ec != asio::experimental::error::channel_closed) throw boost::system::system_error(ec);
      note_config_error(ec);
    }
  };

  asio::steady_timer timer(ex);
  asio::steady_timer handshake_limit(ex);
  for (;;) {
    // 1. Connecting.
    if (shutdown.value()) {
      log.info(fmt::runtime(texts.shutdown_requested));
      co_return;
    }
    std::string address = build_ws_url_with_auth(in.url, in.api_key);
    log.info(fmt::runtime(texts.connecting), core::redact_api_key(in.url));
    // The attempt races the shutdown signal, reconnect orders and a time limit: a server that accepts the
    // connection and never answers the upgrade holds neither a stop nor the settings commands, whose
    // orders would otherwise wait for the channel's one slot.
    handshake_limit.expires_after(kHandshakeLimit);
    // The result's index follows the operands: 0 opened, 1 shutdown, 2 order, 3 time limit. The
    // first to succeed wins and the others are cancelled.
    auto attempt = co_await (WsConnection::open(std::move(address), in.tls, false) ||
                             core::wait_shutdown_set(shutdown) || next_order() ||
                             handshake_limit.async_wait(asio::use_awaitable));
    if (attempt.index() == 1) co_return;  // stopped: the flag is left as it is
    if (attempt.index() == 2) {
      log.info(fmt::runtime(texts.reconnect_requested));
      take_config(std::get<2>(attempt));
      continue;  // no connection was lost: the next attempt starts at once
    }
    // Starts without a connection, so a timeout takes the same failure path below as a refused
    // attempt.
    WsConnection::Opened opened;
    if (attempt.index() == 3) {
      opened.error = "WebSocket handshake timed out after 10 seconds";
    } else {
      opened = std::get<0>(std::move(attempt));
    }
    if (!opened.conn) {
      log.error(fmt::runtime(texts.connect_failed), opened.error);
      set_flag(false);
    } else {
      log.info(fmt::runtime(texts.connected), opened.status);
      set_flag(true);

      // 2. Connected.
      auto conn = opened.conn;
      conn->on_control([&texts, logger](WsConnection::Control kind, std::string_view) {
        // The client answers the ping with a pong carrying the same payload.
        if (kind == WsConnection::Control::Ping) logger->info(fmt::runtime(texts.ws_ping));
      });
      SessionGuard guard{conn, nullptr};
      guard.reader = core::WsReader::start(
          ex, conn,
          [conn, logger, &texts, decode, app = in.app, flag = in.flag](WsConnection::Incoming& item)
              -> asio::awaitable<bool> {
            if (item.kind != WsConnection::Incoming::Kind::Text) co_return true;  // binary: ignored
            StreamDecoded d = decode(item.data, *app, *logger);
            switch (d.kind) {
              case StreamDecoded::Kind::Item:
                break;
              case StreamDecoded::Kind::Status:
                // The server's own report overrides the flag set at the handshake: after a status
                // of false the flag is false although the socket is still open.
                logger->debug(fmt::runtime(texts.status), d.connected);
                flag->set(d.connected);
                app->emit(texts.status_event, d.connected ? "true" : "false");
                break;
              case StreamDecoded::Kind::Ping:
                logger->info(fmt::runtime(texts.app_ping));
                co_await conn->write_text(std::string(core::kWsPong));
                break;
              case StreamDecoded::Kind::Invalid:
                // A message that cannot be decoded is logged and then gives the same result as a
                // good one.
                logger->warn(fmt::runtime(texts.parse_failure), d.error, core::logged_text(item.data));
                break;
            }
            co_return true;
          });
      auto& reader = *guard.reader;

      SessionEnd end = SessionEnd::Lost;
      std::optional<WsReconnectConfig> pending;
      // Each pass first polls the three sources and waits only if none was ready. The wait merely
      // wakes the loop, and the next pass does the serving.
      for (bool running = true; running;) {
        bool served = false;
        for (int source : core::random_order<3>()) {
          if (source == 0 && shutdown.has_changed()) {
            served = true;
            // Marking the change as seen stops has_changed() from reporting it again on the next
            // pass. Only a value of true ends the session.
            if (shutdown.mark_seen()) {
              reader.stop();
              log.info(fmt::runtime(texts.shutting_down));
              co_await conn->close();
              end = SessionEnd::Shutdown;
              running = false;
            }
            break;
          }
          if (source == 1) {
            // An order already held in `pending` is served first; a newer one stays in the channel
            // instead of overwriting it.
            if (!pending && reconnect_open) pending = try_take_config();
            if (pending) {
              served = true;
              reader.stop();
              log.info(fmt::runtime(texts.reconnect_requested));
              take_config(*pending);
              pending.reset();
              co_await conn->close();
              running = false;
              break;
            }
          }
          if (source == 2 && reader.done()) {
            served = true;
            // The end item may be dereferenced only because done() was true.
            const auto& item = *reader.end();
            if (item.kind == WsConnection::Incoming::Kind::Closed) {
              log.info(fmt::runtime(texts.closed_by_server), item.data);
            } else if (item.kind == WsConnection::Incoming::Kind::Error) {
              log.error(fmt::runtime(texts.read_error), item.data);
            } else {
              log.info(fmt::runtime(texts.stream_ended));
            }
            running = false;
            break;
          }
        }
        if (served) continue;
        auto [order, shutdown_ec, config_ec, config_value, reader_ec] =
            co_await asio::experimental::make_parallel_group(
                shutdown.async_wake(), config_source().async_receive(asio::deferred), reader.async_wait())
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)shutdown_ec;
        (void)reader_ec;
        // Checked whichever source ended the wait: an order may complete together with another
        // source, and it has then already left the channel, so ignoring it would lose it.
        if (!config_ec) {
          pending = std::move(config_value);
        } else {
          note_config_error(config_ec);
        }
      }
      if (end == SessionEnd::Shutdown) co_return;  // the flag is left as it is
      // A config taken in the same instant as the connection ended is applied before the delay.
      if (pending) take_config(*pending);
      set_flag(false);
    }

    // 3. Delay.
    timer.expires_after(kRetryDelay);
    // The expiry is set once, before the loop. If the channel closes after 2 seconds, the loop
    // comes round again and waits the remaining 3, not another 5.
    bool timer_done = false;
    for (bool waiting = true; waiting;) {
      std::optional<WsReconnectConfig> got;
      bool shutdown_changed = shutdown.has_changed();
      if (!shutdown_changed && !timer_done && reconnect_open) got = try_take_config();
      if (!shutdown_changed && !timer_done && !got) {
        auto [order, timer_ec, shutdown_ec, config_ec, config_value] =
            co_await asio::experimental::make_parallel_group(timer.async_wait(asio::deferred), shutdown.async_wake(),
                                                             config_source().async_receive(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)shutdown_ec;
        // A wait cancelled because another source won reports an error, so only a real expiry
        // counts.
        if (!timer_ec) timer_done = true;
        if (!config_ec) {
          got = std::move(config_value);
        } else {
          note_config_error(config_ec);
        }
        // Read again because the signal may have changed during the wait.
        shutdown_changed = shutdown.has_changed();
      }
      // Serve what is ready in random order; a config that was taken is applied whichever wins.
      for (int source : core::random_order<3>()) {
        if (source == 0 && shutdown_changed) {
          if (got) take_config(*got);
          // Either value ends the delay: true stops the consumer, false leads straight to the next
          // attempt.
          if (shutdown.mark_seen()) co_return;
          waiting = false;
          break;
        }
        if (source == 1 && got) {
          // An order arriving 2 seconds into the delay drops the other 3, and the next attempt
          // uses the new URL and key.
          log.info(fmt::runtime(texts.reconnect_skip_delay));
          take_config(*got);
          waiting = false;
          break;
        }
        if (source == 2 && timer_done) {
          if (got) take_config(*got);
          log.info(fmt::runtime(texts.reconnecting));
          waiting = false;
          break;
        }
      }
    }
  }
}

}  // namespace quorvane::gui
