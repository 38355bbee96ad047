// News and pattern stream messages, and the news summary codec.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "news_json.hpp"

namespace quorvane::core {
namespace {

// Holds just the keys an article cannot do without. The tests build on its exact text: one cuts
// out the headline, another drops the opening brace to put more keys in front.
const std::string kArticle =
    R"({"article_id":"n-1","source":"Newswire","headline":"Deal","timestamp":"2025-03-04T14:31:05Z"})";
// The entry price is written as the integer 12 on purpose, since decoding has to accept it and
// encoding has to give 12.0.
const std::string kPattern =
    R"({"symbol":"ABCD","pattern_type":"bull_flag","direction":"long","entry_price":12,"tier":"a",)"
    R"("confidence":0.75,"timestamp":"2025-03-04T14:31:05Z"})";

// Kinds are recognised by the "type" value wherever it stands: the Status message puts "data"
// first. An article without "symbols" decodes to an empty list, and a Ping may carry a null "data"
// and unknown keys.
TEST(NewsServerMessage, DecodesEveryKind) {
  auto article = parse_news_server_message(R"({"type":"Article","data":)" + kArticle + "}");
  ASSERT_TRUE(article) << article.error;
  EXPECT_EQ(article.value->kind, NewsServerMessage::Kind::Article);
  EXPECT_EQ(article.value->article.headline, "Deal");
  EXPECT_TRUE(article.value->article.symbols.empty());

  auto status = parse_news_server_message(R"({"data":{"connected":false},"type":"Status"})");
  ASSERT_TRUE(status) << status.error;
  EXPECT_EQ(status.value->kind, NewsServerMessage::Kind::Status);
  EXPECT_FALSE(status.value->connected);

  for (const char* ping : {R"({"type":"Ping"})", R"({"type":"Ping","data":null,"extra":1})"}) {
    auto parsed = parse_news_server_message(ping);
    ASSERT_TRUE(parsed) << ping << ": " << parsed.error;
    EXPECT_EQ(parsed.value->kind, NewsServerMessage::Kind::Ping);
  }
}

TEST(NewsServerMessage, RejectsMalformed) {
  std::string no_headline = kArticle;
  // The erased text, from the quote before headline to the comma after "Deal", is 10 + 1 + 6 + 1 =
  // 18 characters long, so the remaining object is still valid JSON and fails only for the missing
  // key.
  no_headline.erase(no_headline.find(R"("headline":"Deal",)"), 18);
  // In order: type in the wrong case, article without headline, no data, Status without
  // "connected", Status without data, Ping with non-null data, a kind of the other stream, a
  // repeated key, a second document after the first, null instead of a symbol list, and a number
  // as url.
  const std::string cases[] = {
      R"({"type":"article","data":)" + kArticle + "}",
      R"({"type":"Article","data":)" + no_headline + "}",
      R"({"type":"Article"})",
      R"({"type":"Status","data":{}})",
      R"({"type":"Status"})",
      R"({"type":"Ping","data":{}})",
      R"({"type":"Pattern","data":)" + kPattern + "}",
      R"({"type":"Ping","type":"Ping"})",
      R"({"type":"Ping"}{"type":"Ping"})",
      R"({"type":"Article","data":{"article_id":"a","source":"s","headline":"h","timestamp":"t","symbols":null}})",
      R"({"type":"Article","data":{"article_id":"a","source":"s","headline":"h","timestamp":"t","url":1}})",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_news_server_message(text)) << text;
}

TEST(NewsArticle, EncodesAllNineKeys) {
  // Dropping the first character of kArticle removes its brace, so the prefix can supply a new one
  // plus a null summary and an unknown nested key. The unknown key must be skipped whole and must
  // not reappear in the output.
  auto parsed = parse_news_article(R"({"summary":null,"x":{"y":[]},)" + kArticle.substr(1));
  ASSERT_TRUE(parsed) << parsed.error;
  EXPECT_EQ(
      news_article_to_json(*parsed.value),
      R"({"article_id":"n-1","source":"Newswire","symbols":[],"headline":"Deal","summary":null,"url":null,)"
      R"("author":null,"timestamp":"2025-03-04T14:31:05Z","created_at":null})");

  // Positional initialisation follows the field order of the struct, so reordering its fields
  // would break this line or silently swap strings. The quote in the headline must be escaped,
  // while slashes and angle brackets stay as they are.
  NewsArticleMessage full{"id", "src", {"A", "B"}, "h\"q", "<p>s</p>", "https://x.test/a", "me", "t1", "t2"};
  std::string text = news_article_to_json(full);
  EXPECT_EQ(text,
            R"({"article_id":"id","source":"src","symbols":["A","B"],"headline":"h\"q","summary":"<p>s</p>",)"
            R"("url":"https://x.test/a","author":"me","timestamp":"t1","created_at":"t2"})");
  auto back = parse_news_article(text);
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(*back.value, full);
}

// Covers both directions of the pattern codec. Optional prices missing from the input decode to no
// value and are written as explicit nulls, so the encoded object has the same keys whatever was
// present.
TEST(PatternServerMessage, DecodesAndEncodes) {
  auto parsed = parse_pattern_server_message(R"({"type":"Pattern","data":)" + kPattern + "}");
  ASSERT_TRUE(parsed) << parsed.error;
  ASSERT_EQ(parsed.value->kind, PatternServerMessage::Kind::Pattern);
  const auto& p = parsed.value->pattern;
  EXPECT_EQ(p.entry_price, 12.0);
  EXPECT_FALSE(p.stop_loss);
  EXPECT_EQ(
      pattern_alert_to_json(p),
      R"({"symbol":"ABCD","pattern_type":"bull_flag","direction":"long","entry_price":12.0,"stop_loss":null,)"
      R"("target":null,"tier":"a","confidence":0.75,"timestamp":"2025-03-04T14:31:05Z","timeframe":null,)"
      R"("notes":null})");

  // JSON has no notation for NaN or infinity, so both are written as null, even for the entry
  // price, which is not optional on input. The finite 11.5 between them shows that only the bad
  // values are replaced.
  PatternAlertMessage odd = p;
  odd.entry_price = std::numeric_limits<double>::quiet_NaN();
  odd.target = std::numeric_limits<double>::infinity();
  odd.stop_loss = 11.5;
  std::string text = pattern_alert_to_json(odd);
  EXPECT_NE(text.find(R"("entry_price":null,"stop_loss":11.5,"target":null)"), std::string::npos) << text;

  for (const char* ok : {R"({"type":"Ping"})", R"({"data":{"connected":true},"type":"Status"})"})
    EXPECT_TRUE(parse_pattern_server_message(ok)) << ok;
  // In order: a kind of the other stream, missing required keys, a repeated entry_price and a
  // stop_loss given as a string. The last two cut off kPattern's closing brace, add a key, then
  // close both the pattern and the message.
  const std::string bad[] = {
      R"({"type":"Article","data":)" + kPattern + "}",
      R"({"type":"Pattern","data":{"symbol":"X"}})",
      R"({"type":"Pattern","data":)" + kPattern.substr(0, kPattern.size() - 1) + R"(,"entry_price":1}})",
      R"({"type":"Pattern","data":)" + kPattern.substr(0, kPattern.size() - 1) + R"(,"stop_loss":"1"}})",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_pattern_server_message(text)) << text;
}

// Left without its closing brace, so each test must append either "}" or a further key and then
// the brace.
const std::string kContext =
    R"({"symbol":"ABCD","timestamp":"2025-03-04T16:31:05.5+02:00","has_breaking_news":true,)"
    R"("articles":[{"provider":"BZ","article_id":"a1","headline":"Deal","article_time":"2025-03-04T09:00:00-05:00",)"
    R"("matched_keywords":["deal"]}],"lookback_minutes":30,"keywords":["deal","merger"])";

// Offsets are converted on reading: 16:31:05.5 at +02:00 becomes 14:31:05.500Z and 09:00 at -05:00
// becomes 14:00:00Z. A fraction is written with three digits and left out when it is zero. The
// sentiment must come back as 0.35 without stray digits from binary rounding.
TEST(NewsContextJson, RoundTripInUtc) {
  auto parsed = parse_news_context(kContext + R"(,"news_sentiment":0.35})");
  ASSERT_TRUE(parsed) << parsed.error;
  EXPECT_EQ(
      news_context_to_json(*parsed.value),
      R"({"symbol":"ABCD","timestamp":"2025-03-04T14:31:05.500Z","has_breaking_news":true,)"
      R"("articles":[{"provider":"BZ","article_id":"a1","headline":"Deal","article_time":"2025-03-04T14:00:00Z",)"
      R"("matched_keywords":["deal"]}],"lookback_minutes":30,"keywords":["deal","merger"],"news_sentiment":0.35})");
  // Compares decoded values and not text, so it shows that nothing is lost between writing and
  // reading.
  auto back = parse_news_context(news_context_to_json(*parsed.value));
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(*back.value, *parsed.value);
}

// Three states must not be mixed up: an absent or null sentiment decodes to no value and its key
// is then omitted, whereas a sentiment that is set but infinite keeps its key with null as value.
TEST(NewsContextJson, SentimentAbsentNullOrNonFinite) {
  for (const std::string& tail : {std::string("}"), std::string(R"(,"news_sentiment":null})")}) {
    auto parsed = parse_news_context(kContext + tail);
    ASSERT_TRUE(parsed) << parsed.error;
    EXPECT_FALSE(parsed.value->news_sentiment);
    EXPECT_EQ(news_context_to_json(*parsed.value).find("news_sentiment"), std::string::npos);
  }
  types::NewsContext c;
  c.news_sentiment = std::numeric_limits<float>::infinity();
  EXPECT_NE(news_context_to_json(c).find(R"("news_sentiment":null)"), std::string::npos);
}

TEST(NewsContextJson, RejectsOutOfRangeAndMissing) {
  // In order: a negative, a fractional and a too large lookback (4294967296 is 2^32), missing
  // keywords, missing articles, an unreadable timestamp, an article lacking most of its keys, and
  // a sentiment given as text.
  const std::string cases[] = {
      R"({"symbol":"A","timestamp":"2025-03-04T14:31:05Z","has_breaking_news":false,"articles":[],"lookback_minutes":-5,"keywords":[]})",
      R"({"symbol":"A","timestamp":"2025-03-04T14:31:05Z","has_breaking_news":false,"articles":[],"lookback_minutes":30.5,"keywords":[]})",
      R"({"symbol":"A","timestamp":"2025-03-04T14:31:05Z","has_breaking_news":false,"articles":[],"lookback_minutes":4294967296,"keywords":[]})",
      R"({"symbol":"A","timestamp":"2025-03-04T14:31:05Z","has_breaking_news":false,"articles":[],"lookback_minutes":1})",
      R"({"symbol":"A","timestamp":"2025-03-04T14:31:05Z","has_breaking_news":false,"lookback_minutes":1,"keywords":[]})",
      R"({"symbol":"A","timestamp":"yesterday","has_breaking_news":false,"articles":[],"lookback_minutes":1,"keywords":[]})",
      R"({"symbol":"A","timestamp":"2025-03-04T14:31:05Z","has_breaking_news":false,"articles":[{"provider":"BZ"}],"lookback_minutes":1,"keywords":[]})",
      kContext + R"(,"news_sentiment":"high"})",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_news_context(text)) << text;
  // The largest 32-bit unsigned value, one below the rejected 4294967296, must still pass, which
  // pins the upper bound from both sides.
  auto max = parse_news_context(
      R"({"symbol":"A","timestamp":"2025-03-04T14:31:05Z","has_breaking_news":false,"articles":[],"lookback_minutes":4294967295,"keywords":[]})");
  ASSERT_TRUE(max) << max.error;
  EXPECT_EQ(max.value->lookback_minutes, 4294967295u);
}

}  // namespace
}  // namespace quorvane::core
