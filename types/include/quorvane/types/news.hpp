#pragma once
// Per-symbol news summary carried on the alert stream and forwarded to the page.
// The JSON decoding and encoding live in the core library (news_json.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvane/types/core.hpp"

namespace quorvane::types {

// One article behind a news summary.
struct NewsContextArticle {
  std::string provider;
  std::string article_id;
  std::string headline;
  UtcTime article_time{};
  std::vector<std::string> matched_keywords;

  bool operator==(const NewsContextArticle&) const = default;
};

// News summary for one symbol.
struct NewsContext {
  std::string symbol;
  UtcTime timestamp{};
  std::vector<NewsContextArticle> articles;
  std::uint32_t lookback_minutes = 0;
  // Beside lookback_minutes rather than alone in a padded word: GCC 12 then no longer reports the flag
  // as maybe uninitialized where an event holding this record is moved through a channel.
  bool has_breaking_news = false;
  std::vector<std::string> keywords;
  std::optional<float> news_sentiment;

  bool operator==(const NewsContext&) const = default;
};

}  // namespace quorvane::types
