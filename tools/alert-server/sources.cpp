/*
 * Produces the JSON texts of the three streams by drawing records from a shared Market and handing
 * them to the record writers. Callers get a source through the make_ functions and hold it as a
 * MessageSource; the Market is kept by reference and must outlive each source. BurstReplay sits on
 * top of a source and repeats what it has already drawn. Apart from the fixed malformed texts, the
 * fault functions draw a fresh record, write it out and damage it by plain text edits, which rely
 * on the compact form of the writers' output.
 */
#include "sources.hpp"

#include <deque>

#include "records_json.hpp"

namespace quorvane::server {
namespace {

class SyntheticAlertSource final : public MessageSource {
 public:
  explicit SyntheticAlertSource(Market& market) : market_(market) {}
  std::string next_message() override {
    if (!pending_.empty()) {
      std::string text = std::move(pending_.front());
      pending_.pop_front();
      return text;
    }
    GeneratedAlert g = market_.next_alert();
    // The alert is queued and its news context goes out first, so one draw from the market answers
    // two calls: this one with the context, the next with the alert.
    if (g.breaking_article) {
      pending_.push_back(alert_message(g.alert));
      return news_context_message(g.alert.symbol, *g.breaking_article, g.earlier_articles);
    }
    return alert_message(g.alert);
  }

 private:
  Market& market_;
  std::deque<std::string> pending_;
};

class SyntheticNewsSource final : public MessageSource {
 public:
  explicit SyntheticNewsSource(Market& market) : market_(market) {}
  std::string next_message() override { return article_message(market_.next_article()); }

 private:
  Market& market_;
};

class SyntheticPatternSource final : public MessageSource {
 public:
  explicit SyntheticPatternSource(Market& market) : market_(market) {}
  std::string next_message() override { return pattern_message(market_.next_pattern()); }

 private:
  Market& market_;
};

// Removes the member `"key":value,` from a compact JSON object text written by our writer.
std::string without_key(std::string text, std::string_view key, std::string_view replacement = {}) {
  std::string needle = "\"" + std::string(key) + "\":";
  auto pos = text.find(needle);
  if (pos == std::string::npos) return text;
  // The cut runs from the key's opening quote through the comma before the next key:
  // {"symbol":"AAPL","price":1} becomes {"price":1}. Without the key, or without a following
  // member, the text comes back unchanged.
  auto end = text.find(",\"", pos + needle.size());
  if (end == std::string::npos) return text;
  text.replace(pos, end + 1 - pos, replacement);
  return text;
}

}  // namespace

const char* stream_name(StreamKind k) {
  switch (k) {
    case StreamKind::alerts:
      return "alerts";
    case StreamKind::news:
      return "news";
    case StreamKind::patterns:
      return "patterns";
  }
  return "?";
}

// Tests only the prefix, so the type has to be the first member and be written without spaces.
bool is_alert_message(std::string_view text) { return text.starts_with(R"({"type":"Alert")"); }

// With a pool of 3 the calls yield m0, m1, m2, then m0, m1, m2 again from kept_. The pool must be
// at least 1, because the replay indexes kept_ and takes a remainder by its size. While the pool
// is filling, push_back may move the strings, so a returned reference is good only until the next
// call.
const std::string& BurstReplay::next() {
  if (kept_.size() < pool_) {
    kept_.push_back(source_.next_message());
    return kept_.back();
  }
  const std::string& text = kept_[at_];
  at_ = (at_ + 1) % kept_.size();
  return text;
}

std::unique_ptr<AlertSource> make_alert_source(Market& market) {
  return std::make_unique<SyntheticAlertSource>(market);
}
std::unique_ptr<MessageSource> make_news_source(Market& market) {
  return std::make_unique<SyntheticNewsSource>(market);
}
std::unique_ptr<MessageSource> make_pattern_source(Market& market) {
  return std::make_unique<SyntheticPatternSource>(market);
}
std::unique_ptr<MessageSource> make_source(StreamKind kind, Market& market) {
  switch (kind) {
    case StreamKind::alerts:
      return make_alert_source(market);
    case StreamKind::news:
      return make_news_source(market);
    case StreamKind::patterns:
      return make_pattern_source(market);
  }
  return make_alert_source(market);
}

std::string malformed_message(StreamKind kind, std::size_t n) {
  switch (n % 4) {
    case 0:
      return "{\"type\":\"Alert\",\"data\":{\"symbol\":";  // cut short
    case 1:
      return R"({"type":"Heartbeat","data":{"seq":1}})";
    case 2:
      switch (kind) {
        case StreamKind::alerts:
          return R"({"type":"alert","data":{}})";
        case StreamKind::news:
          return R"({"type":"article","data":{}})";
        case StreamKind::patterns:
          return R"({"type":"pattern","data":{}})";
      }
      return {};
    default:
      return "not json at all";
  }
}

std::string bad_record_message(StreamKind kind, Market& market) {
  switch (kind) {
    case StreamKind::alerts: {
      GeneratedAlert g = market.next_alert();
      return without_key(alert_message(g.alert), "symbol");
    }
    case StreamKind::news:
      return without_key(article_message(market.next_article()), "headline");
    case StreamKind::patterns: {
      std::string text = pattern_message(market.next_pattern());
      // The replacement brings its own trailing comma because without_key cuts the original one as
      // well.
      return without_key(text, "entry_price", "\"entry_price\":\"12.50\",");
    }
  }
  return {};
}

namespace {

// Takes the alert alone and ignores a breaking article, so the alerts case yields an alert text
// and not a news context.
std::string real_message(StreamKind kind, Market& market) {
  switch (kind) {
    case StreamKind::alerts:
      return alert_message(market.next_alert().alert);
    case StreamKind::news:
      return article_message(market.next_article());
    case StreamKind::patterns:
      return pattern_message(market.next_pattern());
  }
  return {};
}

// Replaces the string value of `"key":"..."` (the first one) with `value`.
std::string with_value(std::string text, std::string_view key, std::string_view value) {
  std::string needle = "\"" + std::string(key) + "\":\"";
  auto pos = text.find(needle);
  if (pos == std::string::npos) return text;
  auto start = pos + needle.size() - 1;  // the opening quote
  auto end = start + 1;
  while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
  if (end >= text.size()) return text;
  // Both quotes go along with the contents, so value is raw JSON: "symbol":"AAPL" with 42 becomes
  // "symbol":42. The loop above steps over a backslash together with the character after it, so an
  // escaped quote does not end the string.
  text.replace(start, end + 1 - start, value);
  return text;
}

}  // namespace

std::string wrong_type_message(StreamKind kind, Market& market) {
  switch (kind) {
    case StreamKind::alerts:
      return with_value(real_message(kind, market), "symbol", "42");
    case StreamKind::news:
      return with_value(real_message(kind, market), "headline", R"(["not","a","text"])");
    case StreamKind::patterns:
      return with_value(real_message(kind, market), "symbol", "true");
  }
  return {};
}

std::string bad_utf8_message(StreamKind kind, Market& market) {
  std::string text = real_message(kind, market);
  // The first string value after the envelope's "data": one byte that can never occur in UTF-8.
  auto data = text.find("\"data\":");
  // Starting 7 characters on skips "data": itself. The match is a colon plus an opening quote, so
  // + 2 puts the byte just inside the string.
  auto colon = text.find(":\"", data == std::string::npos ? 0 : data + 7);
  if (colon != std::string::npos) text.insert(colon + 2, "\xff");
  return text;
}

}  // namespace quorvane::server
