/*
 * Supplies what is specific to the news stream: a table of log and event texts and a decoder. The
 * consumer task hands both to run_stream_consumer along with its inputs and the shutdown watcher.
 * The decoder keeps no state between texts: it emits an article itself and tells its caller
 * through StreamDecoded whether the text was an item, a status, a ping or invalid.
 */
#include "news_consumer.hpp"

#include "news_json.hpp"

namespace quorvane::gui {

const StreamTexts kNewsTexts{
    .logger = "news_consumer",
    .status_event = "news-connection-status",
    .shutdown_requested = "News consumer shutdown requested",
    .connecting = "Connecting to news WebSocket: {}",
    .connected = "News WebSocket connected (status: {})",
    .shutting_down = "News consumer shutting down",
    .reconnect_requested = "News consumer: reconnect requested with new config",
    .status = "News status: connected={}",
    .app_ping = "News: app-level ping received, sending text pong",
    .parse_failure = "Failed to parse news message: {} - {}",
    .ws_ping = "News: WS ping received, sending WS pong",
    .closed_by_server = "News WebSocket closed by server: {}",
    .read_error = "News WebSocket error: {}",
    .stream_ended = "News WebSocket stream ended",
    .connect_failed = "Failed to connect to news WebSocket: {}",
    .reconnecting = "Reconnecting to news WebSocket...",
    .reconnect_skip_delay = "News consumer: reconnect with new config (skipping delay)",
};

StreamDecoded decode_news_text(std::string_view text, Emitter& app, spdlog::logger& log) {
  auto parsed = core::parse_news_server_message(text);
  // A text that does not parse emits no event; the parser's error is moved into the result
  // instead.
  if (!parsed.value) return StreamDecoded::invalid(std::move(parsed.error));
  auto& msg = *parsed.value;
  switch (msg.kind) {
    case core::NewsServerMessage::Kind::Article:
      log.debug("Received news: {}", msg.article.headline);
      app.emit("new-news", core::news_article_to_json(msg.article));
      return StreamDecoded::item();
    case core::NewsServerMessage::Kind::Status:
      return StreamDecoded::status(msg.connected);
    case core::NewsServerMessage::Kind::Ping:
      break;
  }
  // Only a ping gets here, as the other two kinds return inside the switch. A kind added to the
  // enum without a case would also be answered as a ping.
  return StreamDecoded::ping();
}

boost::asio::awaitable<void> start_news_consumer(StreamConsumerInputs in, core::WatchedBool::Watcher shutdown) {
  co_await run_stream_consumer(std::move(in), std::move(shutdown), kNewsTexts, decode_news_text);
}

}  // namespace quorvane::gui
