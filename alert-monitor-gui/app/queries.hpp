#pragma once
// The HTTP queries the page asks for (alert and news history, symbol profile, candles, article bodies),
// the pattern watchlist, and the TradingView chart link.
//
// Every query is a coroutine that makes one request (following same-origin redirects) through the
// runtime's HTTP client (http_client.hpp), holding no thread while it waits, with a total time limit of
// 10 seconds by default from its own start. They touch no shared state, so any number may be in flight at
// once. Arguments are taken by value: the coroutine may outlive the caller's temporaries.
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

#include <boost/asio/awaitable.hpp>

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
boost::asio::awaitable<QueryResult> fetch_recent_alerts(QueryContext ctx, std::optional<std::int64_t> limit);
// GET {base}/api/symbols/{SYMBOL}/alerts?page=P&per_page=N (1 and 50 by default); the server's JSON.
boost::asio::awaitable<QueryResult> fetch_symbol_alerts(QueryContext ctx, std::string symbol,
                                                        std::optional<std::int64_t> page,
                                                        std::optional<std::int64_t> per_page);

// GET {base}/api/news/recent?limit=N (N defaults to ctx.startup_news_limit); a JSON array of news articles.
boost::asio::awaitable<QueryResult> fetch_recent_news(QueryContext ctx, std::optional<std::int64_t> limit);
// GET {base}/api/news?symbols=A,B&limit=N (50 by default); a JSON array of news articles.
boost::asio::awaitable<QueryResult> fetch_news_for_symbols(QueryContext ctx, std::vector<std::string> symbols,
                                                           std::optional<std::int64_t> limit);
// GET {base}/api/symbols/{SYMBOL}/news?page=P&per_page=N (1 and 50 by default); the server's JSON.
boost::asio::awaitable<QueryResult> fetch_symbol_news(QueryContext ctx, std::string symbol,
                                                      std::optional<std::int64_t> page,
                                                      std::optional<std::int64_t> per_page);
// GET {base}/api/news/{id}; the article with its body (ten keys, all required).
boost::asio::awaitable<QueryResult> fetch_article_content(QueryContext ctx, std::string article_id);

// GET {base}/api/symbols/{SYMBOL}/profile; the server's JSON.
boost::asio::awaitable<QueryResult> fetch_symbol_profile(QueryContext ctx, std::string symbol);
// GET {base}/api/candles/{SYMBOL}?timeframe=T&limit=N ("5s" and 500 by default); the server's JSON.
boost::asio::awaitable<QueryResult> fetch_candles(QueryContext ctx, std::string symbol,
                                                  std::optional<std::string> timeframe,
                                                  std::optional<std::int64_t> limit);

// POST / DELETE {base}/api/watchlist/symbols/patterns with {"symbols":[symbol]}; a JSON string
// ("Added AAPL to pattern watchlist"), or "API returned status {code reason}: {body}".
boost::asio::awaitable<QueryResult> add_to_pattern_watchlist(QueryContext ctx, std::string symbol);
boost::asio::awaitable<QueryResult> remove_from_pattern_watchlist(QueryContext ctx, std::string symbol);

// "https://www.tradingview.com/chart/?symbol=" with the symbol encoded as a query value.
std::string tradingview_url(std::string_view symbol);
// Opens the chart page in the user's default browser; "null" on success, else the opener's error text.
// Blocks while the opener starts: run it off the runtime's threads.
QueryResult open_tradingview(std::string_view symbol);

// The standard reason phrase of an HTTP status code ("Not Found"); empty for an unknown code.
std::string_view reason_phrase(long status);

// The decoding of a successful GET's body on its own, as each query does it: the recent alerts (rows
// written back in the page's form), a news list (recent or for symbols), one article with its content, or
// any JSON passed through as sent (the alert and news pages, a profile, candles).
enum class QueryBody { RecentAlerts, NewsList, Article, PassThrough };
QueryResult decode_query_body(QueryBody kind, std::string_view body);

}  // namespace quorvane::gui
