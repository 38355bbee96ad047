#pragma once
// Messages pushed by the alert server on the alert stream (WebSocket or QUIC).

#include <memory>
#include <string_view>

#include "formatter.hpp"
#include "json_reader.hpp"
#include "quorvane/types/news.hpp"

namespace quorvane::core {

// {"type": "...", "data": ...}; only the member named by `kind` is meaningful.
struct ServerMessage {
  enum class Kind { Alert, NewsContext, Status, Ping };

  Kind kind = Kind::Ping;
  // Kind::Alert. Boxed: the message and the event made from it are handed on several times, and the
  // row is close to a kilobyte.
  std::unique_ptr<AlertRow> alert;
  types::NewsContext news_context;  // Kind::NewsContext
  bool connected = false;           // Kind::Status
};

// Decodes one received text. Errors carry the reader's text.
json::Parsed<ServerMessage> parse_server_message(std::string_view text);

// Answers to a "Ping".
inline constexpr std::string_view kWsPong = R"({"type":"Pong"})";
inline constexpr std::string_view kQuicPong = "{\"action\":\"pong\"}\n";

}  // namespace quorvane::core
