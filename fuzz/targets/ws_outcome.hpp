#pragma once
// What a run of the WebSocket frame reader over one input comes to, for the frame reader's targets: the
// messages in order, then how the input ended.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ws_connection.hpp"

struct WsMessage {
  bool text = false;
  std::string data;
  bool operator==(const WsMessage&) const = default;
};

struct WsOutcome {
  enum class End { Closed, Failed, Ended };
  std::vector<WsMessage> messages;
  End end = End::Ended;
  unsigned code = 0;  // Closed: the close code (0 for a Close frame without a body)
  std::string reason;
  std::size_t pings = 0;
};

// Runs the decoder as WsConnection::read does, over `input` handed over in pieces of `chunk` bytes (all of it
// at once for 0): a piece more whenever no whole frame is buffered.
inline WsOutcome decode_ws(std::string_view input, std::size_t chunk) {
  using quorvane::core::WsConnection;
  using quorvane::core::WsMessageDecoder;
  using Step = WsMessageDecoder::Step;
  WsOutcome out;
  std::string buffered;
  std::size_t fed = 0, begin = 0;
  auto feed = [&] {
    const std::size_t n = chunk == 0 ? input.size() - fed : std::min(chunk, input.size() - fed);
    buffered.erase(0, begin);
    begin = 0;
    buffered.append(input.substr(fed, n));
    fed += n;
    return n > 0;
  };
  feed();
  WsMessageDecoder decoder;
  WsConnection::Incoming item;
  for (;;) {
    decoder.start(item);
    for (;;) {
      const std::string_view rest = std::string_view(buffered).substr(begin);
      const Step step = decoder.next(rest, item);
      if (step.consumed > rest.size()) std::abort();
      begin += step.consumed;
      if (step.kind == Step::Kind::NeedMore) {
        if (step.consumed != 0 || (step.need != 0 && step.need <= rest.size())) std::abort();
        if (!feed()) return out;  // the stream ended without a close frame
        continue;
      }
      if (step.kind == Step::Kind::Fragment) continue;
      if (step.kind == Step::Kind::Ping || step.kind == Step::Kind::Pong) {
        if (step.payload.size() > 125) std::abort();
        out.pings += step.kind == Step::Kind::Ping;
        continue;
      }
      switch (item.kind) {
        case WsConnection::Incoming::Kind::Closed:
          out.end = WsOutcome::End::Closed;
          if (step.payload.size() >= 2) {
            out.code = (static_cast<unsigned char>(step.payload[0]) << 8) | static_cast<unsigned char>(step.payload[1]);
            out.reason = std::string(step.payload.substr(2));
          }
          return out;
        case WsConnection::Incoming::Kind::Text:
        case WsConnection::Incoming::Kind::Binary:
          out.messages.push_back({item.kind == WsConnection::Incoming::Kind::Text, item.data});
          break;
        default:
          out.end = WsOutcome::End::Failed;
          return out;
      }
      break;
    }
  }
}
