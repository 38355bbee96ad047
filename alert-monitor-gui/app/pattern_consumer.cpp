/*
 * Adapts the shared stream cycle to pattern alerts. The task passes run_stream_consumer a table of
 * texts and a decoder, so this code holds no connection handling of its own. Each decoded text
 * leads to one StreamDecoded result, and a pattern alert is also emitted as an event before that
 * result is returned.
 */
#include "pattern_consumer.hpp"

#include "news_json.hpp"

namespace quorvane::gui {

const StreamTexts kPatternTexts{
    .logger = "pattern_consumer",
    .status_event = "pattern-connection-status",
    .shutdown_requested = "Pattern consumer shutdown requested",
    .connecting = "Connecting to pattern WebSocket: {}",
    .connected = "Pattern WebSocket connected (status: {})",
    .shutting_down = "Pattern consumer shutting down",
    .reconnect_requested = "Pattern consumer: reconnect requested with new config",
    .status = "Pattern status: connected={}",
    .app_ping = "Pattern: app-level ping received, sending text pong",
    .parse_failure = "Failed to parse pattern message: {} - {}",
    .ws_ping = "Pattern: WS ping received, sending WS pong",
    .closed_by_server = "Pattern WebSocket closed by server: {}",
    .read_error = "Pattern WebSocket error: {}",
    .stream_ended = "Pattern WebSocket stream ended",
    .connect_failed = "Failed to connect to pattern WebSocket: {}",
    .reconnecting = "Reconnecting to pattern WebSocket...",
    .reconnect_skip_delay = "Pattern consumer: reconnect with new config (skipping delay)",
};

StreamDecoded decode_pattern_text(std::string_view text, Emitter& app, spdlog::logger& log) {
  auto parsed = core::parse_pattern_server_message(text);
  // Checked before the value is dereferenced: on a parse error there is no message to look at, and
  // the error text goes back in the result.
  if (!parsed.value) return StreamDecoded::invalid(std::move(parsed.error));
  auto& msg = *parsed.value;
  switch (msg.kind) {
    case core::PatternServerMessage::Kind::Pattern:
      log.debug("Received pattern: {} {}", msg.pattern.symbol, msg.pattern.pattern_type);
      app.emit("new-pattern", core::pattern_alert_to_json(msg.pattern));
      return StreamDecoded::item();
    case core::PatternServerMessage::Kind::Status:
      return StreamDecoded::status(msg.connected);
    case core::PatternServerMessage::Kind::Ping:
      // Leaves the switch for the ping result below, which is therefore also the result for a kind
      // that has no case here.
      break;
  }
  return StreamDecoded::ping();
}

boost::asio::awaitable<void> start_pattern_consumer(StreamConsumerInputs in, core::WatchedBool::Watcher shutdown) {
  // The texts and the decoder have static lifetime, so they stay valid for as long as the task
  // runs.
  co_await run_stream_consumer(std::move(in), std::move(shutdown), kPatternTexts, decode_pattern_text);
}

}  // namespace quorvane::gui
