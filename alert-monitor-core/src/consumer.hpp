#pragma once
// What an alert consumer (WebSocket or QUIC) reports to the alert supervisor, the channel it reports on,
// its shutdown flag, and the handling of one received alert-stream message shared by both transports.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "async.hpp"
#include "formatter.hpp"
#include "quorvane/types/news.hpp"

namespace quorvane::core {

struct AlertEvent {
  enum class Kind { Alert, NewsContext, Connected, Disconnected };

  Kind kind = Kind::Connected;
  // A row is large (close to a kilobyte): it travels boxed, so each hand-off of the event moves a pointer.
  std::variant<std::monostate, std::unique_ptr<AlertRow>, types::NewsContext> payload;

  static AlertEvent alert(std::unique_ptr<AlertRow> row) { return {Kind::Alert, std::move(row)}; }
  static AlertEvent news_context(types::NewsContext context) { return {Kind::NewsContext, std::move(context)}; }
  static AlertEvent connected() { return {Kind::Connected, std::monostate{}}; }
  static AlertEvent disconnected() { return {Kind::Disconnected, std::monostate{}}; }

  // The payload of an Alert / NewsContext event; null for other kinds.
  const AlertRow* row() const {
    const auto* boxed = std::get_if<std::unique_ptr<AlertRow>>(&payload);
    return boxed ? boxed->get() : nullptr;
  }
  AlertRow* row() {
    auto* boxed = std::get_if<std::unique_ptr<AlertRow>>(&payload);
    return boxed ? boxed->get() : nullptr;
  }
  const types::NewsContext* context() const { return std::get_if<types::NewsContext>(&payload); }
  types::NewsContext* context() { return std::get_if<types::NewsContext>(&payload); }
};

// The supervisor's event channel (capacity kAlertEventChannelCapacity); consumers hold the sending side.
using AlertEventChannel = Channel<AlertEvent>;
using AlertEventSender = std::shared_ptr<AlertEventChannel>;

// A consumer's shutdown flag: a receiver of a watched boolean set by the supervisor.
using ShutdownReceiver = WatchedBool::Watcher;

inline bool shutdown_requested(const ShutdownReceiver& shutdown) { return shutdown.value(); }
// Waits until the flag has been set (to any value) since this receiver last looked, and marks it seen.
boost::asio::awaitable<void> wait_shutdown_change(ShutdownReceiver& shutdown);
// Completes once the flag is true (at once when it is already). Raced against every other wait of a
// consumer, so that a stop never waits for the network.
boost::asio::awaitable<void> wait_shutdown_set(ShutdownReceiver& shutdown);

// Sends one event, waiting for room; a closed or cancelled channel is ignored.
boost::asio::awaitable<void> report(const AlertEventSender& events, AlertEvent event);

// A rejected text as it goes into a log line: whole up to kLoggedTextLimit bytes, else its first
// kLoggedTextLimit bytes (cut at a character boundary) and its length, so that a server cannot grow the
// log by the size of what it sends.
inline constexpr std::size_t kLoggedTextLimit = 1024;
std::string logged_text(std::string_view text);

// The log texts of one transport for the shared message handling (fmt format strings).
struct DispatchTexts {
  std::string_view news_context;   // DEBUG, {} = symbol
  std::string_view status;         // DEBUG, {} = true/false
  std::string_view parse_failure;  // WARN, {} = reader's error text, {} = the received text (logged_text)
};

inline constexpr DispatchTexts kWebSocketDispatchTexts{
    "Received NewsContext for {}", "Received status: connected={}", "Failed to parse WebSocket message: {} - {}"};
inline constexpr DispatchTexts kQuicDispatchTexts{"QUIC alert: received NewsContext for {}",
                                                  "QUIC alert: status connected={}",
                                                  "QUIC alert: failed to parse message: {} - {}"};

// Handles one received text: Alert and NewsContext are forwarded, Status becomes Connected/Disconnected,
// an undecodable text is logged and dropped. Returns true when the text was a "Ping", which the caller
// answers on its own transport (with its own log line, if any).
boost::asio::awaitable<bool> dispatch_server_text(std::string_view text, const AlertEventSender& events,
                                                  spdlog::logger& log, const DispatchTexts& texts);

}  // namespace quorvane::core
