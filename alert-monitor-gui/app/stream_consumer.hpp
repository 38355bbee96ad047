#pragma once
// The connection cycle shared by the news and pattern consumers: connect with the current URL and key,
// read and hand each message to a stream-specific handler, keep the stream's connection flag and its
// "...-connection-status" event up to date, answer keep-alives, take reconnect orders, retry 5 seconds
// after every failure and stop on the shutdown signal.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "app_state.hpp"
#include "emitter.hpp"
#include "ws_connection.hpp"

namespace quorvane::gui {

// A reconnect order for one stream consumer.
struct WsReconnectConfig {
  std::string url;  // this stream's URL, without credentials
  std::optional<std::string> api_key;
};

// The log texts and event name of one stream (fmt format strings).
struct StreamTexts {
  std::string_view logger;                // log target
  std::string_view status_event;          // "news-connection-status"
  std::string_view shutdown_requested;    // INFO
  std::string_view connecting;            // INFO, {} = URL without credentials
  std::string_view connected;             // INFO, {} = handshake status
  std::string_view shutting_down;         // INFO
  std::string_view reconnect_requested;   // INFO
  std::string_view status;                // DEBUG, {} = true/false
  std::string_view app_ping;              // INFO
  std::string_view parse_failure;         // WARN, {} = error text, {} = received text
  std::string_view ws_ping;               // INFO
  std::string_view closed_by_server;      // INFO, {} = close code and reason, or "none"
  std::string_view read_error;            // ERROR, {} = error text
  std::string_view stream_ended;          // INFO
  std::string_view connect_failed;        // ERROR, {} = error text
  std::string_view reconnecting;          // INFO
  std::string_view reconnect_skip_delay;  // INFO
};

// What the stream's decoder made of one text message.
struct StreamDecoded {
  enum class Kind { Item, Status, Ping, Invalid };
  Kind kind = Kind::Invalid;
  bool connected = false;  // Status
  std::string error;       // Invalid: the decoder's error text

  static StreamDecoded item() { return {Kind::Item, false, {}}; }
  static StreamDecoded status(bool connected) { return {Kind::Status, connected, {}}; }
  static StreamDecoded ping() { return {Kind::Ping, false, {}}; }
  static StreamDecoded invalid(std::string error) { return {Kind::Invalid, false, std::move(error)}; }
};

// Decodes one text; an item (Article, Pattern) is logged and emitted by the decoder itself.
using StreamDecoder = std::function<StreamDecoded(std::string_view text, Emitter& app, spdlog::logger& log)>;

struct StreamConsumerInputs {
  std::string url;  // without credentials
  std::optional<std::string> api_key;
  std::shared_ptr<Emitter> app;
  std::shared_ptr<ConnectionFlag> flag;
  std::shared_ptr<WsReconnectChannel> reconnect_rx;
  core::TlsOptions tls;  // extra trusted CA (tests)
};

// Runs until the shutdown signal is set. Must run on a strand (or a single-threaded context).
boost::asio::awaitable<void> run_stream_consumer(StreamConsumerInputs in, core::WatchedBool::Watcher shutdown,
                                                 const StreamTexts& texts, StreamDecoder decode);

}  // namespace quorvane::gui
