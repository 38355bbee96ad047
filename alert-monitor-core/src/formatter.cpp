#include "formatter.hpp"

#include <cmath>
#include <cstdio>

namespace quorvane::core {

namespace {

using types::OffsetDateTime;
using types::UtcTime;

// printf-style fixed notation: correct rounding from the exact binary value, ties to even.
std::string fixed(double v, int decimals) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Exactly one Unicode scalar value (the text is valid UTF-8, checked by the reader).
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() != len) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return c;
}

void write_opt_time(json::Writer& w, const std::optional<OffsetDateTime>& t) {
  if (t)
    w.string(types::format_rfc3339(*t));
  else
    w.null();
}

template <typename T>
void write_opt_int(json::Writer& w, const std::optional<T>& v) {
  if (!v)
    w.null();
  else if constexpr (std::is_signed_v<T>)
    w.integer(*v);
  else
    w.uinteger(*v);
}

OffsetDateTime read_local_time(json::Value v, std::string_view key) {
  return types::to_local(json::read_date_time(v, key).instant);
}

std::optional<OffsetDateTime> read_opt_local_time(json::Value v, std::string_view key) {
  if (json::is_null(v)) return std::nullopt;
  return read_local_time(v, key);
}

template <typename E>
E read_enum(json::Value v, std::string_view key, std::optional<E> (*from_wire)(std::string_view),
            std::string_view expected) {
  std::string text = json::read_string(v, key);
  auto e = from_wire(text);
  if (!e)
    throw json::DecodeError("unknown variant `" + text + "` for `" + std::string(key) +
                            "`, expected one of " + std::string(expected));
  return *e;
}

// Field bits for the required keys.
enum Required : std::uint32_t {
  kTimestamp = 1u << 0,
  kSymbol = 1u << 1,
  kAlertType = 1u << 2,
  kCode = 1u << 3,
  kDisplay = 1u << 4,
  kPrice = 1u << 5,
  kMoveAmount = 1u << 6,
  kMovePercent = 1u << 7,
  kVolume = 1u << 8,
  kVolumeDisplay = 1u << 9,
  kVolumeRatio = 1u << 10,
  kTier = 1u << 11,
  kTierDisplay = 1u << 12,
  kDetails = 1u << 13,
  kRecommendation = 1u << 14,
  kConfidence = 1u << 15,
  kReasoning = 1u << 16,
};

constexpr std::pair<Required, std::string_view> kRequiredNames[] = {
    {kTimestamp, "timestamp"},
    {kSymbol, "symbol"},
    {kAlertType, "alert_type"},
    {kCode, "alert_type_code"},
    {kDisplay, "alert_type_display"},
    {kPrice, "price"},
    {kMoveAmount, "move_amount"},
    {kMovePercent, "move_percent"},
    {kVolume, "volume"},
    {kVolumeDisplay, "volume_display"},
    {kVolumeRatio, "volume_ratio"},
    {kTier, "tier"},
    {kTierDisplay, "tier_display"},
    {kDetails, "details"},
    {kRecommendation, "recommendation"},
    {kConfidence, "confidence_score"},
    {kReasoning, "reasoning"},
};

}  // namespace

std::string format_float(std::int64_t n) {
  auto d = static_cast<double>(n);
  if (n >= 1'000'000'000) return fixed(d / 1e9, 1) + "B";
  if (n >= 1'000'000) return fixed(d / 1e6, 1) + "M";
  if (n >= 1'000) return fixed(d / 1e3, 0) + "K";
  return std::to_string(n);
}

std::string format_volume(std::int64_t n) {
  auto d = static_cast<double>(n);
  if (n >= 1'000'000) return fixed(d / 1e6, 1) + "M";
  if (n >= 1'000) return fixed(d / 1e3, 0) + "K";
  return std::to_string(n);
}

std::string format_market_cap(double x) {
  if (x >= 1e9) return "$" + fixed(x / 1e9, 1) + "B";
  if (x >= 1e6) return "$" + fixed(x / 1e6, 0) + "M";
  if (x >= 1e3) return "$" + fixed(x / 1e3, 0) + "K";
  if (std::isnan(x)) return "$NaN";
  return "$" + fixed(x, 0);
}

void write_alert_row(json::Writer& w, const AlertRow& r) {
  w.begin_object();
  w.key("timestamp").string(types::format_rfc3339(r.timestamp));
  w.key("bar_timestamp");
  write_opt_time(w, r.bar_timestamp);
  w.key("symbol").string(r.symbol);
  w.key("alert_type").string(types::to_wire(r.alert_type));
  std::string code;
  append_utf8(code, r.alert_type_code);
  w.key("alert_type_code").string(code);
  w.key("alert_type_display").string(r.alert_type_display);
  w.key("price").number(r.price);
  w.key("move_amount").number(r.move_amount);
  w.key("move_percent").number(r.move_percent);
  w.key("volume").integer(r.volume);
  w.key("volume_display").string(r.volume_display);
  w.key("volume_ratio").number(r.volume_ratio);
  w.key("tier").string(types::to_wire(r.tier));
  w.key("tier_display").string(r.tier_display);
  w.key("details").string(r.details);
  w.key("country").opt_string(r.country);
  w.key("float_display").opt_string(r.float_display);
  w.key("float_shares");
  write_opt_int(w, r.float_shares);
  w.key("short_percent").opt_number(r.short_percent);
  w.key("reverse_split_date");
  if (r.reverse_split_date)
    w.string(types::format_rfc3339_utc(*r.reverse_split_date));
  else
    w.null();
  w.key("market_cap_display").opt_string(r.market_cap_display);
  w.key("company_name").opt_string(r.company_name);
  w.key("sector").opt_string(r.sector);
  w.key("industry").opt_string(r.industry);
  w.key("data_source").opt_string(r.data_source);
  w.key("recommendation").string(types::to_wire(r.recommendation));
  w.key("confidence_score").number(r.confidence_score);
  w.key("historical_win_rate").opt_number(r.historical_win_rate);
  w.key("sample_size");
  write_opt_int(w, r.sample_size);
  w.key("reasoning").string_array(r.reasoning);
  if (!r.reversal_signals.empty()) w.key("reversal_signals").string_array(r.reversal_signals);
  if (!r.breaking_news_keywords.empty())
    w.key("breaking_news_keywords").string_array(r.breaking_news_keywords);
  w.key("has_breaking_news").boolean(r.has_breaking_news);
  if (r.news_sentiment) w.key("news_sentiment").number_f32(*r.news_sentiment);
  if (r.latest_news_ts) w.key("latest_news_ts").string(*r.latest_news_ts);
  if (r.news_headline) w.key("news_headline").string(*r.news_headline);
  if (r.subscription_type) w.key("subscription_type").string(*r.subscription_type);
  if (r.break_count) w.key("break_count").uinteger(*r.break_count);
  if (r.acceleration_ratio) w.key("acceleration_ratio").number(*r.acceleration_ratio);
  if (r.break_velocity) w.key("break_velocity").number(*r.break_velocity);
  if (r.move_from_close) w.key("move_from_close").number(*r.move_from_close);
  if (r.session_volume) w.key("session_volume").integer(*r.session_volume);
  if (r.session_volume_display) w.key("session_volume_display").string(*r.session_volume_display);
  if (r.vwap_distance_pct) w.key("vwap_distance_pct").number(*r.vwap_distance_pct);
  w.end_object();
}

std::string alert_row_to_json(const AlertRow& row) {
  std::string out;
  out.reserve(1024);
  json::Writer w(out);
  write_alert_row(w, row);
  return out;
}

AlertRow read_alert_row(json::Object obj) {
  AlertRow r;
  std::uint32_t seen = 0;
  json::for_each_field(obj, [&](std::string_view k, json::Value v) {
    auto mark = [&](Required bit) { seen |= bit; };
    if (k == "timestamp") {
      r.timestamp = read_local_time(v, k);
      mark(kTimestamp);
    } else if (k == "bar_timestamp") {
      r.bar_timestamp = read_opt_local_time(v, k);
    } else if (k == "symbol") {
      r.symbol = json::read_string(v, k);
      mark(kSymbol);
    } else if (k == "alert_type") {
      r.alert_type = read_enum<types::AlertType>(
          v, k, types::alert_type_from_wire,
          "`hod_break`, `lod_break`, `volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, "
          "`micro_squeeze`, `open_momentum`, `fade_entry`, `hod_reversal`, `lod_bounce`");
      mark(kAlertType);
    } else if (k == "alert_type_code") {
      std::string text = json::read_string(v, k);
      auto c = single_char(text);
      if (!c) throw json::DecodeError("invalid value for `alert_type_code`: expected a single character");
      r.alert_type_code = *c;
      mark(kCode);
    } else if (k == "alert_type_display") {
      r.alert_type_display = json::read_string(v, k);
      mark(kDisplay);
    } else if (k == "price") {
      r.price = json::read_f64(v, k);
      mark(kPrice);
    } else if (k == "move_amount") {
      r.move_amount = json::read_f64(v, k);
      mark(kMoveAmount);
    } else if (k == "move_percent") {
      r.move_percent = json::read_f64(v, k);
      mark(kMovePercent);
    } else if (k == "volume") {
      r.volume = json::read_i64(v, k);
      mark(kVolume);
    } else if (k == "volume_display") {
      r.volume_display = json::read_string(v, k);
      mark(kVolumeDisplay);
    } else if (k == "volume_ratio") {
      r.volume_ratio = json::read_f64(v, k);
      mark(kVolumeRatio);
    } else if (k == "tier") {
      r.tier = read_enum<types::QualityTier>(v, k, types::quality_tier_from_wire, "`A`, `B`, `C`");
      mark(kTier);
    } else if (k == "tier_display") {
      r.tier_display = json::read_string(v, k);
      mark(kTierDisplay);
    } else if (k == "details") {
      r.details = json::read_string(v, k);
      mark(kDetails);
    } else if (k == "country") {
      r.country = json::read_opt_string(v, k);
    } else if (k == "float_display") {
      r.float_display = json::read_opt_string(v, k);
    } else if (k == "float_shares") {
      r.float_shares = json::read_opt_int<std::int64_t>(v, k);
    } else if (k == "short_percent") {
      r.short_percent = json::read_opt_f64(v, k);
    } else if (k == "reverse_split_date") {
      r.reverse_split_date =
          json::is_null(v) ? std::nullopt : std::optional<UtcTime>(json::read_date_time(v, k).instant);
    } else if (k == "market_cap_display") {
      r.market_cap_display = json::read_opt_string(v, k);
    } else if (k == "company_name") {
      r.company_name = json::read_opt_string(v, k);
    } else if (k == "sector") {
      r.sector = json::read_opt_string(v, k);
    } else if (k == "industry") {
      r.industry = json::read_opt_string(v, k);
    } else if (k == "data_source") {
      r.data_source = json::read_opt_string(v, k);
    } else if (k == "recommendation") {
      r.recommendation = read_enum<types::TradeRecommendation>(v, k, types::trade_recommendation_from_wire,
                                                               "`TAKE`, `CAUTION`, `PASS`");
      mark(kRecommendation);
    } else if (k == "confidence_score") {
      r.confidence_score = json::read_f64(v, k);
      mark(kConfidence);
    } else if (k == "historical_win_rate") {
      r.historical_win_rate = json::read_opt_f64(v, k);
    } else if (k == "sample_size") {
      r.sample_size = json::read_opt_int<std::int32_t>(v, k);
    } else if (k == "reasoning") {
      r.reasoning = json::read_string_array(v, k);
      mark(kReasoning);
    } else if (k == "reversal_signals") {
      r.reversal_signals = json::read_string_array(v, k);
    } else if (k == "breaking_news_keywords") {
      r.breaking_news_keywords = json::read_string_array(v, k);
    } else if (k == "has_breaking_news") {
      r.has_breaking_news = json::read_bool(v, k);
    } else if (k == "news_sentiment") {
      r.news_sentiment = json::read_opt_f32(v, k);
    } else if (k == "latest_news_ts") {
      r.latest_news_ts = json::read_opt_string(v, k);
    } else if (k == "news_headline") {
      r.news_headline = json::read_opt_string(v, k);
    } else if (k == "subscription_type") {
      r.subscription_type = json::read_opt_string(v, k);
    } else if (k == "break_count") {
      r.break_count = json::read_opt_int<std::uint32_t>(v, k);
    } else if (k == "acceleration_ratio") {
      r.acceleration_ratio = json::read_opt_f64(v, k);
    } else if (k == "break_velocity") {
      r.break_velocity = json::read_opt_f64(v, k);
    } else if (k == "move_from_close") {
      r.move_from_close = json::read_opt_f64(v, k);
    } else if (k == "session_volume") {
      r.session_volume = json::read_opt_int<std::int64_t>(v, k);
    } else if (k == "session_volume_display") {
      r.session_volume_display = json::read_opt_string(v, k);
    } else if (k == "vwap_distance_pct") {
      r.vwap_distance_pct = json::read_opt_f64(v, k);
    } else {
      return false;
    }
    return true;
  });
  for (const auto& [bit, name] : kRequiredNames)
    if ((seen & bit) == 0) json::missing_field(name);
  return r;
}

AlertRow read_alert_row(json::Value v) { return read_alert_row(json::read_object(v, "alert row")); }

json::Parsed<AlertRow> parse_alert_row(std::string_view text) {
  return json::parse_document<AlertRow>(text, [](json::Value root) { return read_alert_row(root); });
}

json::Parsed<std::vector<AlertRow>> parse_alert_rows_array(std::string_view text) {
  return json::parse_document<std::vector<AlertRow>>(text, [](json::Value root) {
    simdjson::ondemand::array arr;
    json::check(root.get_array().get(arr), "expected an array of alert rows");
    std::vector<AlertRow> rows;
    for (auto item : arr) {
      json::Value element;
      json::check(std::move(item).get(element), "array element");
      rows.push_back(read_alert_row(element));
    }
    return rows;
  });
}

}  // namespace quorvane::core
