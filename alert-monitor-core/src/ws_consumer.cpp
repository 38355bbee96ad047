#include "ws_consumer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "server_message.hpp"

namespace quorvane::core {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kRetryDelay = std::chrono::seconds(5);
// The dial, TLS and upgrade together: a server that accepts the connection and never answers the upgrade
// must not hold the alert stream for good.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);

spdlog::logger& log() {
  static const auto logger = logging::get("ws_consumer");
  return *logger;
}

// Leaves the connection and its reader torn down whichever way the connection ends.
struct SessionGuard {
  std::shared_ptr<WsConnection> conn;
  std::shared_ptr<WsReader> reader;
  ~SessionGuard() {
    if (reader) reader->stop();
    if (conn) conn->abort();
  }
};

asio::awaitable<std::optional<std::string>> consume(std::string url, TlsOptions tls, AlertEventSender events,
                                                    ShutdownReceiver& shutdown) {
  log().info("Connecting to WebSocket: {}", redact_api_key(url));
  // The dial and handshake race a shutdown request and a time limit.
  asio::steady_timer limit(co_await asio::this_coro::executor, kHandshakeLimit);
  auto attempt = co_await (WsConnection::open(url, tls, true) || wait_shutdown_set(shutdown) ||
                           limit.async_wait(asio::use_awaitable));
  if (attempt.index() == 1) co_return std::nullopt;
  if (attempt.index() == 2) co_return std::string("WebSocket handshake timed out after 10 seconds");
  auto opened = std::get<0>(std::move(attempt));
  if (!opened.conn) co_return opened.error;
  log().info("WebSocket connected (status: {}, TCP keepalive: {})", opened.status,
             opened.keepalive ? "enabled" : "unavailable");
  auto conn = opened.conn;
  co_await report(events, AlertEvent::connected());

  conn->on_control([](WsConnection::Control kind, std::string_view) {
    if (kind == WsConnection::Control::Ping) {
      // The client sends the pong, with the same payload, as part of the read.
      log().info("Received WS ping, sending WS pong");
    } else if (kind == WsConnection::Control::Pong) {
      log().debug("Received WebSocket pong");
    }
  });
  auto ex = co_await asio::this_coro::executor;
  SessionGuard guard{conn, nullptr};
  guard.reader = WsReader::start(ex, conn, [conn, events](WsConnection::Incoming& item) -> asio::awaitable<bool> {
    if (item.kind == WsConnection::Incoming::Kind::Binary) {
      log().debug("Received binary message (ignored)");
      co_return true;
    }
    if (co_await dispatch_server_text(item.data, events, log(), kWebSocketDispatchTexts)) {
      log().info("Received app-level ping, sending text pong");
      co_await conn->write_text(std::string(kWsPong));  // a failed write shows up as a read error later
    }
    co_return true;
  });
  auto& reader = *guard.reader;

  for (;;) {
    // The shutdown flag is served first when both are ready.
    if (shutdown.has_changed() && shutdown.mark_seen()) {
      reader.stop();
      log().info("Shutdown signal received, closing WebSocket");
      co_await conn->close();
      co_return std::nullopt;
    }
    if (reader.done()) {
      const auto& end = *reader.end();
      switch (end.kind) {
        case WsConnection::Incoming::Kind::Closed:
          log().info("Alert WS: received Close frame from server: {}", end.data);
          co_return std::string("Connection closed by server");
        case WsConnection::Incoming::Kind::Error:
          co_return "WebSocket receive error: " + end.data;
        default:
          co_return std::string("WebSocket stream ended");
      }
    }
    co_await asio::experimental::make_parallel_group(reader.async_wait(), shutdown.async_wake())
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
}

}  // namespace

WebSocketConsumer::WebSocketConsumer(std::string url, TlsOptions tls) : url_(std::move(url)), tls_(std::move(tls)) {}

asio::awaitable<std::optional<std::string>> WebSocketConsumer::connect_and_consume(const AlertEventSender& events,
                                                                                   ShutdownReceiver& shutdown) {
  // The connection and its reader share one strand. The connection ends on the shutdown flag, not on
  // cancellation of the caller: Asio hands a cancellation across to the other strand by posting a pointer
  // into the awaiting frame, which is gone when the connection has just ended on its own (a crash seen
  // when a stop met a refused dial).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, consume(url_, tls_, events, shutdown),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

asio::awaitable<void> WebSocketConsumer::run(WebSocketConsumer consumer, AlertEventSender events,
                                             ShutdownReceiver shutdown) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (shutdown_requested(shutdown)) {
      log().info("Shutdown requested, stopping WebSocket consumer");
      co_return;
    }
    auto error = co_await consumer.connect_and_consume(events, shutdown);
    if (!error) co_return;
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    log().error("WebSocket error: {}", *error);
    co_await report(events, AlertEvent::disconnected());

    timer.expires_after(kRetryDelay);
    auto which = co_await (timer.async_wait(asio::use_awaitable) || wait_shutdown_change(shutdown));
    if (which.index() == 0) {
      log().info("Reconnecting to WebSocket...");
      continue;
    }
    if (shutdown_requested(shutdown)) co_return;
    // Changed but still false: connect again at once.
  }
}

}  // namespace quorvane::core
