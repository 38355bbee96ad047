#pragma once
// Records of the news and pattern streams, and the JSON codecs of the news summary.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.hpp"
#include "json_writer.hpp"
#include "quorvane/types/news.hpp"

namespace quorvane::core {

// One news article. Time fields are passed through as received.
struct NewsArticleMessage {
  std::string article_id;
  std::string source;
  std::vector<std::string> symbols;
  std::string headline;
  std::optional<std::string> summary;
  std::optional<std::string> url;
  std::optional<std::string> author;
  std::string timestamp;
  std::optional<std::string> created_at;

  bool operator==(const NewsArticleMessage&) const = default;
};

// One chart-pattern alert.
struct PatternAlertMessage {
  std::string symbol;
  std::string pattern_type;
  std::string direction;
  double entry_price = 0;
  std::optional<double> stop_loss;
  std::optional<double> target;
  std::string tier;
  double confidence = 0;
  std::string timestamp;
  std::optional<std::string> timeframe;
  std::optional<std::string> notes;

  bool operator==(const PatternAlertMessage&) const = default;
};

// News stream envelope; only the member named by `kind` is meaningful.
struct NewsServerMessage {
  enum class Kind { Article, Status, Ping };
  Kind kind = Kind::Ping;
  NewsArticleMessage article;  // Kind::Article
  bool connected = false;      // Kind::Status
};

// Pattern stream envelope.
struct PatternServerMessage {
  enum class Kind { Pattern, Status, Ping };
  Kind kind = Kind::Ping;
  PatternAlertMessage pattern;  // Kind::Pattern
  bool connected = false;       // Kind::Status
};

// Stream decoders: whole text, one JSON value.
json::Parsed<NewsServerMessage> parse_news_server_message(std::string_view text);
json::Parsed<PatternServerMessage> parse_pattern_server_message(std::string_view text);

// Record readers from a JSON value; throw json::DecodeError (or simdjson_error).
NewsArticleMessage read_news_article(json::Value v);
PatternAlertMessage read_pattern_alert(json::Value v);
types::NewsContext read_news_context(json::Value v);
// Reads the content of a "Status" message: an object with the required key "connected".
bool read_status_connected(json::Value v);

json::Parsed<NewsArticleMessage> parse_news_article(std::string_view text);
json::Parsed<types::NewsContext> parse_news_context(std::string_view text);

// Encoders (fixed key order).
void write_news_article(json::Writer& w, const NewsArticleMessage& article);
void write_pattern_alert(json::Writer& w, const PatternAlertMessage& pattern);
void write_news_context(json::Writer& w, const types::NewsContext& context);
std::string news_article_to_json(const NewsArticleMessage& article);
std::string pattern_alert_to_json(const PatternAlertMessage& pattern);
std::string news_context_to_json(const types::NewsContext& context);

}  // namespace quorvane::core
