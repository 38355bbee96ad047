/*
 * Turns the window's questions into HTTP requests and their answers into JSON text. A fetch
 * function builds a URL, in which text values from the caller are percent-encoded, and get_json
 * performs the exchange, checks it and runs a decoder over the body. Decoders either check the
 * JSON and pass it on unchanged or read it into typed rows and write it anew. Watchlist changes
 * use their own exchange, because they need the body of a failed answer rather than of a
 * successful one. Failures come back as text in QueryResult, and successes as JSON text.
 */
#include "queries.hpp"

#include <quorvane/types/core.hpp>

#include <gio/gio.h>
#include <glib.h>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <functional>
#include <memory>

#include "formatter.hpp"
#include "http_client.hpp"
#include "json_writer.hpp"
#include "logging.hpp"
#include "news_json.hpp"

namespace quorvane::gui {
namespace {

using boost::asio::awaitable;

std::shared_ptr<spdlog::logger> log() { return logging::get("quorvane::gui::queries"); }

// ---------------------------------------------------------------------------------------------------
// URL pieces

// Percent-encodes everything but letters, digits and "-._~", so that a value can neither add path
// segments nor query parameters nor a fragment. Ordinary symbols and identifiers go out unchanged.
std::string encode(std::string_view value) {
  // The percent sign is encoded too, so a value that already holds "%2F" goes out as "%252F" and
  // reaches the server as it was given.
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

// Symbols are upper-cased letter by letter in ASCII: GTK sets the process locale from the environment, and
// under a Turkish locale a locale-aware upper case turns "nio" into "N\u0130O".
std::string upper(std::string_view text) { return quorvane::types::to_upper_ascii(text); }

// {base}/api/symbols/{SYMBOL}/{what}?page=P&per_page=N, page 1 and 50 per page by default.
std::string symbol_page_url(const QueryContext& ctx, std::string_view symbol, std::string_view what,
                            std::optional<std::int64_t> page, std::optional<std::int64_t> per_page) {
  // Upper-casing comes before encoding. For "brk/b", "news" and no page values the result ends in
  // "/api/symbols/BRK%2FB/news?page=1&per_page=50". `what` is not encoded, so it must be a plain
  // path segment; the callers pass literals. Page numbers are not range-checked here: zero or a
  // negative number goes out as given.
  return ctx.base + "/api/symbols/" + encode(upper(symbol)) + "/" + std::string(what) +
         "?page=" + std::to_string(page.value_or(1)) + "&per_page=" + std::to_string(per_page.value_or(50));
}

// ---------------------------------------------------------------------------------------------------
// One HTTP exchange

HttpRequest make_request(const QueryContext& ctx, HttpMethod method, std::string url,
                         std::optional<std::string> json_body, std::function<bool(long)> wants_body) {
  // max_body is not set, so the default limit of 32 MiB applies to every query. The key and the
  // time limit come from the context, which makes them the same for all requests built from it.
  HttpRequest req;
  req.method = method;
  req.url = std::move(url);
  req.api_key = ctx.api_key;
  req.json_body = std::move(json_body);
  req.timeout = ctx.timeout;
  req.wants_body = std::move(wants_body);
  return req;
}

// Only 2xx counts. The client's initial status 0, which means that no head arrived, is not a
// success either.
bool is_success(long status) { return status >= 200 && status <= 299; }

// A code without a known phrase is shown as the bare number, without a trailing space: 404 gives
// "404 Not Found", 599 gives "599".
std::string status_text(long status) {
  std::string text = std::to_string(status);
  std::string_view reason = reason_phrase(status);
  if (!reason.empty()) text.append(" ").append(reason);
  return text;
}

// GET, status check, body read; then `decode` turns the body into the result's JSON text. Everything is
// taken by value: the callers hand the coroutine on without awaiting it themselves.
template <typename Decode>
awaitable<QueryResult> get_json(QueryContext ctx, std::string url, Decode decode) {
  // The body is read only for a 2xx status. For any other status the transfer ends after the head,
  // so the failure text below can name the status but cannot quote the server's explanation.
  auto exchange = http_exchange(
      make_request(ctx, HttpMethod::Get, std::move(url), std::nullopt, [](long s) { return is_success(s); }));
  HttpExchange ex = co_await std::move(exchange);
  // The order of these checks matters. Without a response head the status is still 0, so a
  // transport error tested after the status would be reported as "API returned status 0". The body
  // error comes last because it can only be met once the head has arrived.
  if (ex.client_error) co_return QueryResult::failure(*ex.client_error);
  if (ex.transport_error) co_return QueryResult::failure("HTTP request failed: " + *ex.transport_error);
  if (!is_success(ex.status)) co_return QueryResult::failure("API returned status " + status_text(ex.status));
  if (ex.body_error) co_return QueryResult::failure("Failed to parse response: " + *ex.body_error);
  // The decoder sees a view into ex.body, which lives in this coroutine's frame. Its result must
  // therefore own its text and not point into the body.
  QueryResult decoded = decode(std::string_view(ex.body));
  // Decoding errors get the same prefix as a body that could not be read, so both look alike to
  // the caller.
  if (!decoded) co_return QueryResult::failure("Failed to parse response: " + decoded.error);
  co_return decoded;
}

// Any JSON value, returned as the server sent it.
QueryResult pass_through(std::string_view body) {
  // The DOM parser goes through the whole document, so a fault anywhere in it is found before
  // anything is returned. The parsed tree is then dropped and the original bytes are copied, which
  // keeps key order, spacing and the spelling of numbers.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  auto err = parser.parse(body.data(), body.size()).get(root);
  if (err) return QueryResult::failure(simdjson::error_message(err));
  return QueryResult::success(std::string(body));
}

// Reads the root as an array and calls fn(element) for each element.
template <typename Fn>
void for_each_element(json::Value root, Fn&& fn) {
  simdjson::ondemand::array arr;
  json::check(root.get_array().get(arr), "response array");
  // The on-demand parser moves forward through the body only once. fn must take what it needs from
  // an element during its call and must not keep the value for later.
  for (auto el : arr) {
    json::Value v;
    json::check(std::move(el).get(v), "array element");
    fn(v);
  }
}

// ---------------------------------------------------------------------------------------------------
// Recent alerts

// "YYYY-MM-DD HH:MM:SS" with an optional fraction of exactly six digits, taken as UTC.
std::optional<types::UtcTime> parse_naive_utc(std::string_view s) {
  // The length is settled first, which keeps the fixed positions read below inside the text: 19
  // characters without a fraction, 26 with a point and six digits.
  if (s.size() != 19 && s.size() != 26) return std::nullopt;
  // Reads exactly n decimal digits from pos. Signs and spaces are refused, which from_chars or
  // stoi would partly let through. At most six digits are read at once, so the int cannot
  // overflow.
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  // Only micros needs a starting value, because a 19-character text never sets it. The others are
  // written by digits() before they are used, or the function has already returned.
  int y, mo, d, h, mi, sec, micros = 0;
  if (!digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      s[10] != ' ' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec))
    return std::nullopt;
  if (s.size() == 26 && (s[19] != '.' || !digits(20, 6, micros))) return std::nullopt;
  using namespace std::chrono;
  // Digits alone do not make a date: ok() refuses month 13 or 30 February. The digits cannot be
  // negative, so only the upper bounds of the time need a check. A leap second written as 60 is
  // refused.
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // "2024-03-05 14:30:00.250000" gives that day at 14:30 UTC plus 250000 microseconds, a quarter
  // of a second.
  return types::UtcTime{sys_days{date} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros}};
}

// Tries a time with an offset first, then the form without one. A text that fits neither does not
// fail the answer: the row gets the current time. In all three cases the result is expressed in
// local time, so an offset given by the server selects the instant but is not kept.
types::OffsetDateTime parse_alert_time(std::string_view text) {
  if (auto t = types::parse_rfc3339(text)) return types::to_local(t->instant);
  if (auto t = parse_naive_utc(text)) return types::to_local(*t);
  return types::to_local(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// One element of the recent-alerts answer, turned into an alert row.
core::AlertRow read_recent_alert(json::Value v) {
  // Optionals record which keys were present, so that a missing number is not mistaken for zero.
  // If a key occurs twice, the later value replaces the earlier one.
  std::optional<std::string> alert_id, symbol, alert_type, timestamp, quality_tier;
  std::optional<double> price, volume_ratio, percent_move;
  std::optional<std::int64_t> volume;
  std::optional<std::int64_t> float_shares;
  std::optional<double> market_cap, confidence, vwap_distance_pct;
  std::optional<std::string> sector, industry, country, recommendation, company_name, data_source, session;
  std::optional<std::int32_t> break_count;

  // Keys checked as required after the loop use the plain readers, and the others use the
  // read_opt_ readers. Keep the two in step when a key changes sides. The callback returns false
  // for a key it has not read.
  json::for_each_field(json::read_object(v, "alert"), [&](std::string_view k, json::Value val) {
    if (k == "alert_id")
      alert_id = json::read_string(val, k);
    else if (k == "symbol")
      symbol = json::read_string(val, k);
    else if (k == "alert_type")
      alert_type = json::read_string(val, k);
    else if (k == "timestamp")
      timestamp = json::read_string(val, k);
    else if (k == "price")
      price = json::read_f64(val, k);
    else if (k == "volume")
      volume = json::read_i64(val, k);
    else if (k == "volume_ratio")
      volume_ratio = json::read_f64(val, k);
    else if (k == "percent_move")
      percent_move = json::read_f64(val, k);
    else if (k == "float_shares")
      float_shares = json::read_opt_int<std::int64_t>(val, k);
    else if (k == "market_cap")
      market_cap = json::read_opt_f64(val, k);
    else if (k == "sector")
      sector = json::read_opt_string(val, k);
    else if (k == "industry")
      industry = json::read_opt_string(val, k);
    else if (k == "country")
      country = json::read_opt_string(val, k);
    else if (k == "quality_tier")
      quality_tier = json::read_string(val, k);
    else if (k == "recommendation")
      recommendation = json::read_opt_string(val, k);
    else if (k == "confidence")
      confidence = json::read_opt_f64(val, k);
    else if (k == "company_name")
      company_name = json::read_opt_string(val, k);
    else if (k == "data_source")
      data_source = json::read_opt_string(val, k);
    else if (k == "vwap_distance_pct")
      vwap_distance_pct = json::read_opt_f64(val, k);
    else if (k == "break_count")
      break_count = json::read_opt_int<std::int32_t>(val, k);
    else if (k == "session")
      session = json::read_opt_string(val, k);
    else
      return false;
    return true;
  });
  // The first missing key in this order is the one reported. The dereferences below rely on
  // missing_field not returning.
  if (!alert_id) json::missing_field("alert_id");
  if (!symbol) json::missing_field("symbol");
  if (!alert_type) json::missing_field("alert_type");
  if (!timestamp) json::missing_field("timestamp");
  if (!price) json::missing_field("price");
  if (!volume) json::missing_field("volume");
  if (!volume_ratio) json::missing_field("volume_ratio");
  if (!percent_move) json::missing_field("percent_move");
  if (!quality_tier) json::missing_field("quality_tier");

  core::AlertRow row;
  row.timestamp = parse_alert_time(*timestamp);
  row.symbol = std::move(*symbol);
  // An unknown type name becomes HodBreak instead of failing the list. The code and the display
  // text are derived from the resolved type, not from the server's text, so the three always
  // agree.
  row.alert_type = types::alert_type_from_wire(*alert_type).value_or(types::AlertType::HodBreak);
  row.alert_type_code = static_cast<char32_t>(types::alert_type_code(row.alert_type));
  row.alert_type_display = std::string(types::alert_type_display(row.alert_type));
  row.price = *price;
  // None of the keys read above gives an absolute move, so only the percentage is filled from the
  // answer.
  row.move_amount = 0;
  row.move_percent = *percent_move;
  row.volume = *volume;
  row.volume_display = core::format_volume(*volume);
  row.volume_ratio = *volume_ratio;
  // The tier is matched without regard to case, so "a" and "A" both give tier A. Anything else, an
  // empty text included, falls to C. tier_display is written from the resolved tier and so never
  // shows an unknown name.
  std::string tier = upper(*quality_tier);
  row.tier = tier == "A"   ? types::QualityTier::A
             : tier == "B" ? types::QualityTier::B
                           : types::QualityTier::C;
  row.tier_display = std::string(types::to_wire(row.tier));
  row.country = std::move(country);
  row.float_shares = float_shares;
  // Without a share count float_display keeps its default value, and the same holds for the market
  // cap below. float_shares itself is copied either way, so the row still tells absent from zero.
  if (float_shares) row.float_display = core::format_float(*float_shares);
  if (market_cap) row.market_cap_display = core::format_market_cap(*market_cap);
  row.company_name = std::move(company_name);
  row.sector = std::move(sector);
  row.industry = std::move(industry);
  row.data_source = data_source ? std::move(*data_source) : std::string("historical");
  // This comparison is exact, unlike the one for the tier: "take" in lower case is not TAKE. An
  // absent or unknown recommendation becomes Caution.
  row.recommendation = recommendation == "TAKE"   ? types::TradeRecommendation::Take
                       : recommendation == "PASS" ? types::TradeRecommendation::Pass
                                                  : types::TradeRecommendation::Caution;
  // An absent confidence cannot be told from a score of 0 in the row.
  row.confidence_score = confidence.value_or(0);
  // A negative count has no meaning for the row's unsigned count; it is left out.
  if (break_count && *break_count >= 0) row.break_count = static_cast<std::uint32_t>(*break_count);
  row.vwap_distance_pct = vwap_distance_pct;
  return row;
}

// ---------------------------------------------------------------------------------------------------
// News

// An article of the news lists; summary, url and author may be absent but not null.
core::NewsArticleMessage read_api_news_article(json::Value v) {
  std::optional<std::string> article_id, source, headline, timestamp;
  std::optional<std::vector<std::string>> symbols;
  std::string summary, url, author;
  // "_has_content" is read as a boolean and then dropped, since the article message built below
  // takes nothing from it.
  json::for_each_field(json::read_object(v, "article"), [&](std::string_view k, json::Value val) {
    if (k == "article_id")
      article_id = json::read_string(val, k);
    else if (k == "source")
      source = json::read_string(val, k);
    else if (k == "symbols")
      symbols = json::read_string_array(val, k);
    else if (k == "headline")
      headline = json::read_string(val, k);
    else if (k == "summary")
      summary = json::read_string(val, k);
    else if (k == "url")
      url = json::read_string(val, k);
    else if (k == "author")
      author = json::read_string(val, k);
    else if (k == "timestamp")
      timestamp = json::read_string(val, k);
    else if (k == "_has_content")
      (void)json::read_bool(val, k);
    else
      return false;
    return true;
  });
  if (!article_id) json::missing_field("article_id");
  if (!source) json::missing_field("source");
  if (!symbols) json::missing_field("symbols");
  if (!headline) json::missing_field("headline");
  if (!timestamp) json::missing_field("timestamp");
  // Treats absent and empty alike: a text that was never set is still empty, and both become no
  // value. It moves from its argument, so each text may be passed only once.
  auto non_empty = [](std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(std::move(s));
  };
  // The values are matched to the message's fields by position, so their order here must follow
  // the declaration.
  return core::NewsArticleMessage{std::move(*article_id), std::move(*source),    std::move(*symbols),
                                  std::move(*headline),   non_empty(summary),    non_empty(url),
                                  non_empty(author),      std::move(*timestamp), std::nullopt};
}

// Each element of the root array read by `read` and written back by `write`, in the server's order.
template <typename Read, typename Write>
QueryResult rewrite_array(std::string_view body, std::size_t& count, Read read, Write write) {
  // The text is built inside the callback, so a failure part way through does not hand out a
  // half-written array. count, however, may then hold the number of elements done so far; callers
  // use it only after success. An empty array gives "[]" and a count of 0.
  return json::parse_document<std::string>(body, [&](json::Value root) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    count = 0;
    for_each_element(root, [&](json::Value v) {
      // read finishes before write starts, so an element is either checked completely or not
      // written at all.
      write(w, read(v));
      ++count;
    });
    w.end_array();
    return out;
  });
}

// Elements go through a full alert row, so the window gets the derived display texts as well as
// the server's values.
QueryResult decode_recent_alerts(std::string_view body, std::size_t& count) {
  return rewrite_array(body, count, read_recent_alert,
                       [](json::Writer& w, const core::AlertRow& row) { core::write_alert_row(w, row); });
}

QueryResult decode_news_list(std::string_view body, std::size_t& count) {
  return rewrite_array(body, count, read_api_news_article, [](json::Writer& w, const core::NewsArticleMessage& a) {
    core::write_news_article(w, a);
  });
}

// The article with its body: ten keys, all required, strings not null; written back in this order.
std::string read_article_with_content(json::Value v) {
  // The order of this table is also the order of output. Positions 0 and 1 are written by index
  // before the symbols, and the rest follow in a loop, so moving an entry changes the result.
  // `strings` runs parallel to it.
  static constexpr std::string_view kStringKeys[] = {"article_id", "source", "headline", "summary",
                                                     "content",    "url",    "author",   "timestamp"};
  std::optional<std::string> strings[std::size(kStringKeys)];
  std::optional<std::vector<std::string>> symbols;
  std::optional<bool> has_content;
  json::for_each_field(json::read_object(v, "article"), [&](std::string_view k, json::Value val) {
    // A string key is stored under its index in the table, and the lambda returns at once, so only
    // the two keys of other types reach the chain below.
    for (std::size_t i = 0; i < std::size(kStringKeys); ++i)
      if (k == kStringKeys[i]) {
        strings[i] = json::read_string(val, k);
        return true;
      }
    if (k == "symbols")
      symbols = json::read_string_array(val, k);
    else if (k == "has_content")
      has_content = json::read_bool(val, k);
    else
      return false;
    return true;
  });
  // Runs before anything is written, because the writer below dereferences every slot. An empty
  // string counts as present.
  for (std::size_t i = 0; i < std::size(kStringKeys); ++i)
    if (!strings[i]) json::missing_field(kStringKeys[i]);
  if (!symbols) json::missing_field("symbols");
  if (!has_content) json::missing_field("has_content");

  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("article_id").string(*strings[0]);
  w.key("source").string(*strings[1]);
  w.key("symbols").string_array(*symbols);
  // Starts at 2, since article_id and source are already out: headline, summary, content, url,
  // author and timestamp follow the symbols.
  for (std::size_t i = 2; i < std::size(kStringKeys); ++i) w.key(kStringKeys[i]).string(*strings[i]);
  w.key("has_content").boolean(*has_content);
  w.end_object();
  return out;
}

QueryResult decode_article(std::string_view body) {
  return json::parse_document<std::string>(body,
                                           [](json::Value root) { return read_article_with_content(root); });
}

std::string join_symbols(const std::vector<std::string>& symbols, bool encoded) {
  std::string out;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // The separating comma is never encoded, while one inside a symbol is, so the two stay
    // distinct in the URL. "AAPL" and "BRK/B" give "AAPL,BRK%2FB" encoded and "AAPL,BRK/B" plain.
    // An empty list gives an empty string.
    if (i > 0) out += ',';
    out += encoded ? encode(symbols[i]) : symbols[i];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Watchlist

// The body as text: invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(const std::string& bytes) {
  // GLib returns a newly allocated string that must be released with g_free, which the unique_ptr
  // does even if copying it into the std::string throws.
  std::unique_ptr<gchar, decltype(&g_free)> text(
      g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())), &g_free);
  return std::string(text.get());
}

// ctx and symbol are only referred to, not copied. The caller must keep both alive until the
// returned awaitable has finished, which the two public functions do by awaiting it in their own
// frames.
awaitable<QueryResult> watchlist(const QueryContext& ctx, std::string_view symbol, HttpMethod method) {
  const bool adding = method == HttpMethod::Post;
  const std::string url = ctx.base + "/api/watchlist/symbols/patterns";
  if (adding)
    log()->info("Adding symbol {} to pattern watchlist via: {}", symbol, url);
  else
    log()->info("Removing symbol {} from pattern watchlist via: {}", symbol, url);

  // For AAPL the body is {"symbols":["AAPL"]}. The symbol is sent as given, without the
  // upper-casing done for symbol URLs. The writer appends to `body`, so it must not be used after
  // the move below.
  std::string body;
  json::Writer w(body);
  w.begin_object().key("symbols").begin_array().string(symbol).end_array().end_object();
  auto exchange =
      http_exchange(make_request(ctx, method, url, std::move(body), [](long s) { return !is_success(s); }));
  // The condition passed above is the reverse of the one in get_json: here the body is fetched
  // only for a failed status, to quote the server's reason.
  HttpExchange ex = co_await std::move(exchange);
  if (ex.client_error) co_return QueryResult::failure(*ex.client_error);
  if (ex.transport_error) co_return QueryResult::failure("HTTP request failed: " + *ex.transport_error);
  if (!is_success(ex.status)) {
    // If the reason itself cannot be read, the status is still reported, with nothing after the
    // colon. The conversion keeps a body in another encoding from putting invalid UTF-8 into the
    // error text.
    std::string text = ex.body_error ? std::string() : valid_utf8(ex.body);
    co_return QueryResult::failure("API returned status " + status_text(ex.status) + ": " + text);
  }
  // The message is composed here because the body of a successful answer is not read.
  std::string message;
  if (adding) {
    log()->info("Successfully added {} to pattern watchlist", symbol);
    message = "Added " + std::string(symbol) + " to pattern watchlist";
  } else {
    log()->info("Successfully removed {} from pattern watchlist", symbol);
    message = "Removed " + std::string(symbol) + " from pattern watchlist";
  }
  std::string out;
  // A successful result has to be JSON text, so the message goes out as a quoted and escaped
  // string.
  json::Writer(out).string(message);
  co_return QueryResult::success(std::move(out));
}

}  // namespace

// -----------------------------------------------------------------------------------------------------

awaitable<QueryResult> fetch_recent_alerts(QueryContext ctx, std::optional<std::int64_t> limit) {
  std::string url =
      ctx.base + "/api/alerts/recent?limit=" + std::to_string(limit.value_or(ctx.startup_alerts_limit));
  // Logged before the URL is moved into the request.
  log()->info("Fetching recent alerts from: {}", url);
  std::size_t count = 0;
  // The decoder captures count by reference. This function therefore has to await the request
  // itself: returning the awaitable, as fetch_symbol_alerts does, would leave the reference
  // dangling.
  auto request =
      get_json(ctx, std::move(url), [&](std::string_view body) { return decode_recent_alerts(body, count); });
  QueryResult r = co_await std::move(request);
  if (r) log()->info("Fetched {} recent alerts", count);
  co_return r;
}

awaitable<QueryResult> fetch_symbol_alerts(QueryContext ctx, std::string symbol, std::optional<std::int64_t> page,
                                           std::optional<std::int64_t> per_page) {
  // This is a plain function and not a coroutine, so the URL is built and logged at the call,
  // while the exchange starts only once the result is awaited. Handing the awaitable on works
  // because get_json owns copies of all it needs.
  std::string url = symbol_page_url(ctx, symbol, "alerts", page, per_page);
  log()->info("Fetching symbol alerts from: {}", url);
  return get_json(ctx, std::move(url), pass_through);
}

awaitable<QueryResult> fetch_recent_news(QueryContext ctx, std::optional<std::int64_t> limit) {
  std::string url = ctx.base + "/api/news/recent?limit=" + std::to_string(limit.value_or(ctx.startup_news_limit));
  log()->info("Fetching recent news from: {}", url);
  // Must outlive the decoder, which writes to it by reference; it stays in this coroutine's frame
  // until the request has been awaited.
  std::size_t count = 0;
  auto request =
      get_json(ctx, std::move(url), [&](std::string_view body) { return decode_news_list(body, count); });
  QueryResult r = co_await std::move(request);
  if (r) log()->info("Fetched {} recent news articles", count);
  co_return r;
}

awaitable<QueryResult> fetch_news_for_symbols(QueryContext ctx, std::vector<std::string> symbols,
                                              std::optional<std::int64_t> limit) {
  // Two forms of the same list: the plain one for the log lines and the encoded one for the URL.
  // The symbols keep the case they were given in.
  const std::string joined = join_symbols(symbols, false);
  std::string url = ctx.base + "/api/news?symbols=" + join_symbols(symbols, true) +
                    "&limit=" + std::to_string(limit.value_or(50));
  log()->info("Fetching news for symbols: {} from: {}", joined, url);
  std::size_t count = 0;
  auto request =
      get_json(ctx, std::move(url), [&](std::string_view body) { return decode_news_list(body, count); });
  QueryResult r = co_await std::move(request);
  if (r) log()->info("Fetched {} news articles for {}", count, joined);
  co_return r;
}

awaitable<QueryResult> fetch_symbol_news(QueryContext ctx, std::string symbol, std::optional<std::int64_t> page,
                                         std::optional<std::int64_t> per_page) {
  // The server's answer is checked for valid JSON but not for its fields, so its shape reaches the
  // window unchanged.
  std::string url = symbol_page_url(ctx, symbol, "news", page, per_page);
  log()->info("Fetching symbol news from: {}", url);
  return get_json(ctx, std::move(url), pass_through);
}

awaitable<QueryResult> fetch_article_content(QueryContext ctx, std::string article_id) {
  // The identifier is encoded but not upper-cased, so its case is kept, unlike that of a symbol.
  std::string url = ctx.base + "/api/news/" + encode(article_id);
  log()->info("Fetching article content from: {}", url);
  return get_json(ctx, std::move(url), decode_article);
}

awaitable<QueryResult> fetch_symbol_profile(QueryContext ctx, std::string symbol) {
  std::string url = ctx.base + "/api/symbols/" + encode(upper(symbol)) + "/profile";
  log()->info("Fetching symbol profile from: {}", url);
  return get_json(ctx, std::move(url), pass_through);
}

awaitable<QueryResult> fetch_candles(QueryContext ctx, std::string symbol, std::optional<std::string> timeframe,
                                     std::optional<std::int64_t> limit) {
  // Without arguments, "nio" gives "/api/candles/NIO?timeframe=5s&limit=500". The timeframe is
  // encoded but not compared with a list of known values.
  std::string url = ctx.base + "/api/candles/" + encode(upper(symbol)) +
                    "?timeframe=" + encode(timeframe.value_or("5s")) +
                    "&limit=" + std::to_string(limit.value_or(500));
  log()->info("Fetching candles from: {}", url);
  return get_json(ctx, std::move(url), pass_through);
}

awaitable<QueryResult> add_to_pattern_watchlist(QueryContext ctx, std::string symbol) {
  // watchlist refers to ctx and symbol, which are held in this coroutine's frame. Returning its
  // awaitable directly from a plain function would destroy both before the request ran.
  auto request = watchlist(ctx, symbol, HttpMethod::Post);
  co_return co_await std::move(request);
}

awaitable<QueryResult> remove_from_pattern_watchlist(QueryContext ctx, std::string symbol) {
  auto request = watchlist(ctx, symbol, HttpMethod::Delete);
  co_return co_await std::move(request);
}

// Runs the fetch functions' decoders on a body already at hand, without HTTP. The count is
// dropped, and errors come back without the "Failed to parse response" prefix that get_json adds.
QueryResult decode_query_body(QueryBody kind, std::string_view body) {
  std::size_t count = 0;
  switch (kind) {
    case QueryBody::RecentAlerts:
      return decode_recent_alerts(body, count);
    case QueryBody::NewsList:
      return decode_news_list(body, count);
    case QueryBody::Article:
      return decode_article(body);
    case QueryBody::PassThrough:
      break;
  }
  return pass_through(body);
}

std::string tradingview_url(std::string_view symbol) {
  // The symbol is encoded but keeps its case.
  return "https://www.tradingview.com/chart/?symbol=" + encode(symbol);
}

QueryResult open_tradingview(std::string_view symbol) {
  const std::string url = tradingview_url(symbol);
  GError* raw = nullptr;
  // Success means that the launch was accepted, not that the page has loaded.
  gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw);
  // Takes over the error GLib may have allocated. On success the pointer is null and the deleter
  // is not called.
  std::unique_ptr<GError, decltype(&g_error_free)> err(raw, &g_error_free);
  if (!ok) return QueryResult::failure(err ? err->message : "no application can open " + url);
  // There is no value to return, and "null" is the JSON text for that; an empty string would not
  // be valid JSON.
  return QueryResult::success("null");
}

// The views point to string literals, so callers may keep them. An unlisted code gives an empty
// view, which status_text relies on to leave out the space.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace quorvane::gui
