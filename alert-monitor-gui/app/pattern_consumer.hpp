#pragma once
// The pattern stream consumer: "Pattern" messages become "new-pattern" events; the pattern connection
// flag and "pattern-connection-status" follow the connection. Same cycle as the news consumer.

#include <boost/asio/awaitable.hpp>

#include "stream_consumer.hpp"

namespace quorvane::gui {

extern const StreamTexts kPatternTexts;

// Decodes one pattern-stream text; a pattern alert is logged at DEBUG and emitted as "new-pattern".
StreamDecoded decode_pattern_text(std::string_view text, Emitter& app, spdlog::logger& log);

// The pattern consumer task; `in.url` is the pattern stream URL ("/api/ws/patterns") and `in.flag`
// pattern_connected.
boost::asio::awaitable<void> start_pattern_consumer(StreamConsumerInputs in, core::WatchedBool::Watcher shutdown);

}  // namespace quorvane::gui
