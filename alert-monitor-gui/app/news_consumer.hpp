#pragma once
// The news stream consumer: "Article" messages become "new-news" events; the news connection flag and
// "news-connection-status" follow the connection.

#include <boost/asio/awaitable.hpp>

#include "stream_consumer.hpp"

namespace quorvane::gui {

extern const StreamTexts kNewsTexts;

// Decodes one news-stream text; an article is logged at DEBUG and emitted as "new-news".
StreamDecoded decode_news_text(std::string_view text, Emitter& app, spdlog::logger& log);

// The news consumer task; `in.url` is the news stream URL ("/api/ws/news") and `in.flag` news_connected.
boost::asio::awaitable<void> start_news_consumer(StreamConsumerInputs in, core::WatchedBool::Watcher shutdown);

}  // namespace quorvane::gui
