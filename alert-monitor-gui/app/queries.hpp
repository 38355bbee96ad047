#pragma once
// The HTTP queries the page asks for (alert and news history, symbol profile, candles, article bodies),
// the pattern watchlist, and the TradingView chart link.
//
// Every function here makes at most one request with a fresh libcurl handle and BLOCKS the calling
// thread until it is answered or the total time limit (10 seconds by default) has passed. Call them from
// a worker thread, never from the UI thread. They touch no shared state, so any number may run at once.
//
// Success is the JSON text of the command's value for the page; failure is the one error text the page
// receives ("HTTP request failed: ...", "API returned status 404 Not Found", "Failed to parse response:
// ..."). Failures are not logged here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "settings.hpp"

namespace quorvane::gui {

inline constexpr std::chrono::milliseconds kQueryTimeout{10'000};

// What a query needs from the settings, copied out under the settings' read lock.
struct QueryContext {
  std::string base;                    // API base URL, used exactly as stored
  std::optional<std::string> api_key;  // sent as "X-API-Key" when present and not empty
  std::int64_t startup_alerts_limit = 50;
  std::int64_t startup_news_limit = 20;
  std::chrono::milliseconds timeout = kQueryTimeout;  // total limit of one exchange

  static QueryContext from_settings(const RuntimeSettings& s) {
    return QueryContext{s.api_url_or_default(), s.api_key, s.startup_alerts_limit, s.startup_news_limit};
  }
};

// JSON text of the value for the page, or the error text.
using QueryResult = json::Parsed<std::string>;

// GET {base}/api/alerts/recent?limit=N (N defaults to ctx.startup_alerts_limit); a JSON array of alert
// rows in the server's order.
QueryResult fetch_recent_alerts(const QueryContext& ctx, std::optional<std::int64_t> limit);
// GET {base}/api/symbols/{SYMBOL}/alerts?page=P&per_page=N (1 and 50 by default); the server's JSON.
QueryResult fetch_symbol_alerts(const QueryContext& ctx, std::string_view symbol,
                                std::optional<std::int64_t> page, std::optional<std::int64_t> per_page);

// GET {base}/api/news/recent?limit=N (N defaults to ctx.startup_news_limit); a JSON array of news articles.
QueryResult fetch_recent_news(const QueryContext& ctx, std::optional<std::int64_t> limit);
// GET {base}/api/news?symbols=A,B&limit=N (50 by default); a JSON array of news articles.
QueryResult fetch_news_for_symbols(const QueryContext& ctx, const std::vector<std::string>& symbols,
                                   std::optional<std::int64_t> limit);
// GET {base}/api/symbols/{SYMBOL}/news?page=P&per_page=N (1 and 50 by default); the server's JSON.
QueryResult fetch_symbol_news(const QueryContext& ctx, std::string_view symbol,
                              std::optional<std::int64_t> page, std::optional<std::int64_t> per_page);
// GET {base}/api/news/{id}; the article with its body (ten keys, all required).
QueryResult fetch_article_content(const QueryContext& ctx, std::string_view article_id);

// GET {base}/api/symbols/{SYMBOL}/profile; the server's JSON.
QueryResult fetch_symbol_profile(const QueryContext& ctx, std::string_view symbol);
// GET {base}/api/candles/{SYMBOL}?timeframe=T&limit=N ("5s" and 500 by default); the server's JSON.
QueryResult fetch_candles(const QueryContext& ctx, std::string_view symbol,
                          std::optional<std::string> timeframe, std::optional<std::int64_t> limit);

// POST / DELETE {base}/api/watchlist/symbols/patterns with {"symbols":[symbol]}; a JSON string
// ("Added AAPL to pattern watchlist"), or "API returned status {code reason}: {body}".
QueryResult add_to_pattern_watchlist(const QueryContext& ctx, std::string_view symbol);
QueryResult remove_from_pattern_watchlist(const QueryContext& ctx, std::string_view symbol);

// "https://www.tradingview.com/chart/?symbol=" with the symbol encoded as a query value.
std::string tradingview_url(std::string_view symbol);
// Opens the chart page in the user's default browser; "null" on success, else the opener's error text.
QueryResult open_tradingview(std::string_view symbol);

// The standard reason phrase of an HTTP status code ("Not Found"); empty for an unknown code.
std::string_view reason_phrase(long status);

}  // namespace quorvane::gui
