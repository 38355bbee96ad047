/*
 * Turns the synthetic records into JSON, either as single values appended through a caller's
 * json::Writer or as complete stream messages returned as strings. The message functions run one
 * writer function inside a common envelope, and the alert message first converts its record to a
 * core::AlertRow for core::write_alert_row. The writer functions keep no state between calls and
 * append exactly one value, so a caller can put them after a key or inside an array. Whether an
 * absent text shows up as null, as a missing key or as an empty string depends on the record form,
 * so the same Article has several shapes.
 */
#include "records_json.hpp"

#include <algorithm>

namespace quorvane::server {
namespace {

// Puts one value in either case, so the caller must have written the key just before. `write` runs
// only when there is a value and has to write exactly one itself, or the key would be left without
// a value.
template <typename T, typename F>
void opt(json::Writer& w, const std::optional<T>& v, F&& write) {
  if (v) {
    write(*v);
  } else {
    w.null();
  }
}

// Treats an empty string as absent: "" becomes null and "abc" a JSON string. The key must already
// be written.
void nullable_text(json::Writer& w, const std::string& s) {
  if (s.empty()) {
    w.null();
  } else {
    w.string(s);
  }
}

// `write_data` runs straight after the key "data" and must write exactly one value. It is called
// before this function returns, so the callers' lambdas may capture their arguments by reference.
// For example, status_message(true) gives {"type":"Status","data":{"connected":true}}.
std::string envelope(std::string_view type, const auto& write_data) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("type").string(type).key("data");
  write_data(w);
  w.end_object();
  return out;
}

}  // namespace

// Copies the record field by field and adds the display texts, which are computed here from the
// same numbers as the raw fields so that the two agree. Optional display fields stay unset when
// their number is missing.
core::AlertRow to_alert_row(const AlertRecord& a) {
  // Recasts a time to nanosecond units without moving the instant. The to_local call is a separate
  // step, applied to both alert times but not to reverse_split_date.
  auto utc = [](TimePoint t) { return std::chrono::time_point_cast<std::chrono::nanoseconds>(t); };
  core::AlertRow r;
  r.timestamp = types::to_local(utc(a.timestamp));
  if (a.bar_timestamp) r.bar_timestamp = types::to_local(utc(*a.bar_timestamp));
  r.symbol = a.symbol;
  r.alert_type = a.type;
  r.alert_type_code = static_cast<char32_t>(types::alert_type_code(a.type));
  r.alert_type_display = types::alert_type_display(a.type);
  r.price = a.price;
  r.move_amount = a.move_amount;
  r.move_percent = a.move_percent;
  r.volume = a.volume;
  r.volume_display = format_volume(a.volume);
  r.volume_ratio = a.volume_ratio;
  r.tier = a.tier;
  r.tier_display = types::to_wire(a.tier);
  r.details = a.details;
  r.country = a.country;
  // The formatter takes a plain number, so the optional must be checked before it is dereferenced;
  // the raw field below can be copied even when empty.
  if (a.float_shares) r.float_display = format_float(*a.float_shares);
  r.float_shares = a.float_shares;
  r.short_percent = a.short_percent;
  if (a.reverse_split_date) r.reverse_split_date = utc(*a.reverse_split_date);
  // The market cap reaches the row only as formatted text; its number is not copied here.
  if (a.market_cap) r.market_cap_display = format_market_cap(*a.market_cap);
  r.company_name = a.company_name;
  r.sector = a.sector;
  r.industry = a.industry;
  r.data_source = a.data_source;
  r.recommendation = a.recommendation;
  r.confidence_score = a.confidence_score;
  r.historical_win_rate = a.historical_win_rate;
  r.sample_size = a.sample_size;
  r.reasoning = a.reasoning;
  r.reversal_signals = a.reversal_signals;
  r.breaking_news_keywords = a.breaking_news_keywords;
  r.has_breaking_news = a.has_breaking_news;
  r.news_sentiment = a.news_sentiment;
  r.latest_news_ts = a.latest_news_ts;
  r.news_headline = a.news_headline;
  r.subscription_type = a.subscription_type;
  r.break_count = a.break_count;
  r.acceleration_ratio = a.acceleration_ratio;
  r.break_velocity = a.break_velocity;
  r.move_from_close = a.move_from_close;
  r.session_volume = a.session_volume;
  if (a.session_volume) r.session_volume_display = format_volume(*a.session_volume);
  r.vwap_distance_pct = a.vwap_distance_pct;
  return r;
}

// Several keys differ from the field names: move_percent is written as percent_move, tier as
// quality_tier and confidence_score as confidence.
void write_history_alert(json::Writer& w, const AlertRecord& a) {
  w.begin_object();
  // The numeric id gets a text prefix, so record 42 is written as "alt-42".
  w.key("alert_id").string("alt-" + std::to_string(a.id));
  w.key("symbol").string(a.symbol);
  w.key("alert_type").string(types::to_wire(a.type));
  w.key("timestamp").string(rfc3339_utc(a.timestamp));
  w.key("price").number(a.price);
  w.key("volume").integer(a.volume);
  w.key("volume_ratio").number(a.volume_ratio);
  w.key("percent_move").number(a.move_percent);
  // From here on an empty optional leaves its key out altogether instead of writing null, so
  // readers have to test for the key.
  if (a.float_shares) w.key("float_shares").integer(*a.float_shares);
  if (a.market_cap) w.key("market_cap").number(*a.market_cap);
  if (a.sector) w.key("sector").string(*a.sector);
  if (a.industry) w.key("industry").string(*a.industry);
  if (a.country) w.key("country").string(*a.country);
  w.key("quality_tier").string(types::to_wire(a.tier));
  w.key("recommendation").string(types::to_wire(a.recommendation));
  w.key("confidence").number(a.confidence_score);
  if (a.company_name) w.key("company_name").string(*a.company_name);
  if (a.data_source) w.key("data_source").string(*a.data_source);
  if (a.vwap_distance_pct) w.key("vwap_distance_pct").number(*a.vwap_distance_pct);
  if (a.break_count) w.key("break_count").uinteger(*a.break_count);
  w.key("session").string(a.session);
  w.end_object();
}

void write_stream_article(json::Writer& w, const Article& a) {
  w.begin_object();
  w.key("article_id").string(a.id);
  w.key("source").string(a.source);
  w.key("symbols").string_array(a.symbols);
  w.key("headline").string(a.headline);
  // The key is written on its own because nullable_text supplies only the value, a string or null.
  w.key("summary");
  nullable_text(w, a.summary);
  w.key("url");
  nullable_text(w, a.url);
  w.key("author");
  nullable_text(w, a.author);
  w.key("timestamp").string(rfc3339_utc(a.timestamp));
  w.key("created_at").string(rfc3339_utc(a.created_at));
  w.end_object();
}

// Only url and author disappear when empty; an empty summary is still written as "". The body is
// not included, and _has_content carries the record's flag for it.
void write_api_article(json::Writer& w, const Article& a) {
  w.begin_object();
  w.key("article_id").string(a.id);
  w.key("source").string(a.source);
  w.key("symbols").string_array(a.symbols);
  w.key("headline").string(a.headline);
  w.key("summary").string(a.summary);
  if (!a.url.empty()) w.key("url").string(a.url);
  if (!a.author.empty()) w.key("author").string(a.author);
  w.key("timestamp").string(rfc3339_utc(a.timestamp));
  w.key("_has_content").boolean(a.has_content);
  w.end_object();
}

// Empty texts stay as "" here, and the content flag has no leading underscore, unlike in
// write_api_article.
void write_article_with_content(json::Writer& w, const Article& a) {
  w.begin_object();
  w.key("article_id").string(a.id);
  w.key("source").string(a.source);
  w.key("symbols").string_array(a.symbols);
  w.key("headline").string(a.headline);
  w.key("summary").string(a.summary);
  w.key("content").string(a.content);
  w.key("url").string(a.url);
  w.key("author").string(a.author);
  w.key("timestamp").string(rfc3339_utc(a.timestamp));
  w.key("has_content").boolean(a.has_content);
  w.end_object();
}

void write_pattern(json::Writer& w, const PatternRecord& p) {
  w.begin_object();
  w.key("symbol").string(p.symbol);
  w.key("pattern_type").string(p.pattern_type);
  w.key("direction").string(p.direction);
  w.key("entry_price").number(p.entry_price);
  w.key("stop_loss").opt_number(p.stop_loss);
  w.key("target").opt_number(p.target);
  w.key("tier").string(p.tier);
  w.key("confidence").number(p.confidence);
  w.key("timestamp").string(rfc3339_utc(p.timestamp));
  w.key("timeframe").opt_string(p.timeframe);
  w.key("notes").opt_string(p.notes);
  w.end_object();
}

// `earlier` is written in the order given, after the breaking article, and is neither sorted nor
// filtered by time here.
void write_news_context(json::Writer& w, const std::string& symbol, const Article& breaking,
                        const std::vector<Article>& earlier, TimePoint now) {
  // Keywords of all listed articles, first seen first.
  std::vector<std::string> keywords;
  // Adds only keywords not yet in the list. A breaking article with [a, b] and an earlier one with
  // [b, c] give [a, b, c].
  auto add_keywords = [&](const Article& a) {
    for (const auto& k : a.keywords) {
      if (std::find(keywords.begin(), keywords.end(), k) == keywords.end()) keywords.push_back(k);
    }
  };
  auto write_article = [&](const Article& a) {
    w.begin_object();
    w.key("provider").string(a.provider);
    w.key("article_id").string(a.id);
    w.key("headline").string(a.headline);
    w.key("article_time").string(rfc3339_utc(a.timestamp));
    w.key("matched_keywords").string_array(a.keywords);
    w.end_object();
  };
  // The breaking article goes first so that its keywords lead the combined list.
  add_keywords(breaking);
  for (const auto& a : earlier) add_keywords(a);
  w.begin_object();
  w.key("symbol").string(symbol);
  w.key("timestamp").string(rfc3339_utc(now));
  // Depends on the breaking article alone: keywords found only in earlier articles do not set this
  // flag.
  w.key("has_breaking_news").boolean(!breaking.keywords.empty());
  w.key("articles").begin_array();
  write_article(breaking);
  for (const auto& a : earlier) write_article(a);
  w.end_array();
  // A fixed figure that does not select anything; the caller decides which articles are passed in.
  w.key("lookback_minutes").uinteger(60);
  w.key("keywords").string_array(keywords);
  w.key("news_sentiment").number_f32(breaking.sentiment);
  w.end_object();
}

// Combines the symbol's own data with the price, counts and alert times held next to it in the
// facts.
void write_profile(json::Writer& w, const SymbolProfileFacts& f) {
  const Symbol& s = f.symbol;
  w.begin_object();
  w.key("symbol").string(s.ticker);
  w.key("company_name").string(s.company_name);
  w.key("sector").string(s.sector);
  w.key("industry").string(s.industry);
  w.key("country").opt_string(s.country);
  w.key("exchange").string(s.exchange);
  w.key("is_etf").boolean(s.is_etf);
  w.key("price").number(f.price);
  w.key("prev_close").number(s.prev_close);
  w.key("float_shares").integer(s.float_shares);
  w.key("shares_outstanding").integer(s.shares_outstanding);
  // Derived from the price in the facts instead of being stored: 2.50 with 10,000,000 shares
  // outstanding gives 25,000,000. The cast makes the product a double.
  w.key("market_cap").number(f.price * static_cast<double>(s.shares_outstanding));
  w.key("shortable_shares").integer(s.shortable_shares);
  w.key("short_percent").opt_number(s.short_percent);
  w.key("avg_volume").integer(s.avg_volume);
  // These nullable values keep their key in every case, with opt writing null when there is
  // nothing to show.
  w.key("last_reverse_split");
  opt(w, s.reverse_split, [&](TimePoint t) { w.string(rfc3339_utc(t)); });
  w.key("last_reverse_split_ratio");
  opt(w, s.reverse_split_ratio, [&](int v) { w.integer(v); });
  w.key("total_alerts").uinteger(f.total_alerts);
  w.key("total_news").uinteger(f.total_news);
  w.key("first_alert");
  opt(w, f.first_alert, [&](TimePoint t) { w.string(rfc3339_utc(t)); });
  w.key("last_alert");
  opt(w, f.last_alert, [&](TimePoint t) { w.string(rfc3339_utc(t)); });
  w.end_object();
}

// Bars are written in the order given; an empty vector gives [].
void write_candles(json::Writer& w, const std::vector<Candle>& bars) {
  w.begin_array();
  for (const auto& c : bars) {
    w.begin_object();
    w.key("ts").string(rfc3339_utc(c.ts));
    w.key("open").number(c.open);
    w.key("high").number(c.high);
    w.key("low").number(c.low);
    w.key("close").number(c.close);
    w.key("volume").integer(c.volume);
    w.end_object();
  }
  w.end_array();
}

// Uses the flat row form, not the one write_history_alert produces, so a new alert field may have
// to be added in both places.
std::string alert_message(const AlertRecord& a) {
  return envelope("Alert", [&](json::Writer& w) { core::write_alert_row(w, to_alert_row(a)); });
}

// The context's timestamp is the moment the message is built, not the time of the breaking
// article.
std::string news_context_message(const std::string& symbol, const Article& breaking,
                                 const std::vector<Article>& earlier) {
  return envelope("NewsContext",
                  [&](json::Writer& w) { write_news_context(w, symbol, breaking, earlier, now_us()); });
}

std::string article_message(const Article& a) {
  return envelope("Article", [&](json::Writer& w) { write_stream_article(w, a); });
}

std::string pattern_message(const PatternRecord& p) {
  return envelope("Pattern", [&](json::Writer& w) { write_pattern(w, p); });
}

std::string status_message(bool connected) {
  return envelope("Status", [&](json::Writer& w) { w.begin_object().key("connected").boolean(connected).end_object(); });
}

// Has no "data" key, which is why it does not go through envelope.
std::string ping_message() { return R"({"type":"Ping"})"; }

}  // namespace quorvane::server
