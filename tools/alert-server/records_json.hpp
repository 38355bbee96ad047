#pragma once
// JSON forms of the synthetic records: stream messages, history records and query answers.

#include <string>
#include <vector>

#include "formatter.hpp"
#include "json_writer.hpp"
#include "market.hpp"

namespace quorvane::server {

// One alert as the monitor's flat alert row.
core::AlertRow to_alert_row(const AlertRecord& a);
// One alert as a history record of the recent-alerts and symbol-alerts answers.
void write_history_alert(json::Writer& w, const AlertRecord& a);
// One article as the news stream carries it (nine keys; empty texts as null).
void write_stream_article(json::Writer& w, const Article& a);
// One article as the news list queries answer it (empty optional texts left out, never null).
void write_api_article(json::Writer& w, const Article& a);
// One article with its body (ten keys, all present).
void write_article_with_content(json::Writer& w, const Article& a);
void write_pattern(json::Writer& w, const PatternRecord& p);
// The per-symbol news summary for a breaking article and the symbol's other recent articles (newest first).
void write_news_context(json::Writer& w, const std::string& symbol, const Article& breaking,
                        const std::vector<Article>& earlier, TimePoint now);
void write_profile(json::Writer& w, const SymbolProfileFacts& f);
void write_candles(json::Writer& w, const std::vector<Candle>& bars);

// Complete stream messages ({"type":...,"data":...}).
std::string alert_message(const AlertRecord& a);
std::string news_context_message(const std::string& symbol, const Article& breaking,
                                 const std::vector<Article>& earlier = {});
std::string article_message(const Article& a);
std::string pattern_message(const PatternRecord& p);
std::string status_message(bool connected);
std::string ping_message();

}  // namespace quorvane::server
