#pragma once
// The alert record, its JSON form, and the compact number texts shown by the page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "quorvane/types/alerts.hpp"
#include "quorvane/types/core.hpp"

namespace quorvane::core {

// One alert, flat. Field order is the key order of its JSON form.
struct AlertRow {
  types::OffsetDateTime timestamp;                     // machine's local offset
  std::optional<types::OffsetDateTime> bar_timestamp;  // machine's local offset
  std::string symbol;
  types::AlertType alert_type = types::AlertType::HodBreak;
  char32_t alert_type_code = U'H';  // written as a one-character string
  std::string alert_type_display;
  double price = 0;
  double move_amount = 0;
  double move_percent = 0;
  std::int64_t volume = 0;
  std::string volume_display;
  double volume_ratio = 0;
  types::QualityTier tier = types::QualityTier::C;
  std::string tier_display;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::string> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<types::UtcTime> reverse_split_date;  // UTC
  std::optional<std::string> market_cap_display;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  types::TradeRecommendation recommendation = types::TradeRecommendation::Pass;
  double confidence_score = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;        // left out of the JSON when empty
  std::vector<std::string> breaking_news_keywords;  // left out of the JSON when empty
  bool has_breaking_news = false;
  // From here on, absent values are left out of the JSON.
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;
  std::optional<std::int64_t> session_volume;
  std::optional<std::string> session_volume_display;
  std::optional<double> vwap_distance_pct;

  bool operator==(const AlertRow&) const = default;
};

// Compact number texts: "12.3M", "2K", "850", "$1.2B", "$350M".
std::string format_float(std::int64_t shares);
std::string format_volume(std::int64_t volume);
std::string format_market_cap(double amount);

// Writes the row as one JSON object value.
void write_alert_row(json::Writer& w, const AlertRow& row);
// Compact JSON text of the row.
std::string alert_row_to_json(const AlertRow& row);
// Appends the same text to `out`.
void append_alert_row_json(std::string& out, const AlertRow& row);

// A row's compact JSON text, and the short form of the same text that a long list keeps in memory (about
// 40 % shorter): each key of the row object ("symbol": with its quotes and colon) written as two bytes,
// 0x01 and 0x20 + the field's number. JSON text never holds a raw control byte, so the short form reads
// back to exactly the same text.
struct AlertRowTexts {
  std::string json;
  std::string shortened;
};
AlertRowTexts alert_row_texts(const AlertRow& row);
// The short form alone, written directly (the same text as alert_row_texts(row).shortened).
std::string alert_row_short_text(const AlertRow& row);
// Appends the JSON text that a short form stands for.
void append_alert_row_json(std::string& out, std::string_view shortened);
std::string alert_row_json(std::string_view shortened);

// Reads a row from a JSON object value; throws json::DecodeError (or simdjson_error) on failure.
AlertRow read_alert_row(json::Value v);
// Reads a row from an already-open object (used for message contents).
AlertRow read_alert_row(json::Object obj);
// The same into a freshly made row, e.g. one already in its box.
void read_alert_row(json::Object obj, AlertRow& into);
// Whole text as one row object.
json::Parsed<AlertRow> parse_alert_row(std::string_view text);
// Whole text as an array of row objects; one bad row rejects the whole array.
json::Parsed<std::vector<AlertRow>> parse_alert_rows_array(std::string_view text);

}  // namespace quorvane::core
