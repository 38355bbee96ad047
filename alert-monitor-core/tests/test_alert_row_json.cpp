// The JSON form of the alert row: key order, null versus left out, strict reading, the cache array.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "formatter.hpp"
#include "scoped_time_zone.hpp"

namespace quorvane::core {
namespace {

// Every test of this file runs in a fixed zone five hours west of UTC, without daylight saving.
class AlertRowJson : public ::testing::Test {
 private:
  // Google Test builds a new fixture object for each test, so TZ is set before the test body runs
  // and put back after it. POSIX offsets count westwards: "EST5" is UTC-5, so 14:31:05Z is written
  // as 09:31:05-05:00.
  testing::ScopedTimeZone zone_{"EST5"};
};

// The required fields only, as a JSON object body (without braces).
const std::string kRequired =
    R"("timestamp":"2025-03-04T14:31:05Z","symbol":"ABCD","alert_type":"hod_break","alert_type_code":"H",)"
    R"("alert_type_display":"HOD Break","price":4.25,"move_amount":0.5,"move_percent":13.3,"volume":120000,)"
    R"("volume_display":"120K","volume_ratio":3.5,"tier":"A","tier_display":"A","details":"New high",)"
    R"("recommendation":"TAKE","confidence_score":0.8,"reasoning":["volume"])";

// `extra` goes in straight after the last required value, so it must bring its own leading comma.
// It may also repeat a key or hold broken JSON, which is how the rejection cases are built.
std::string row_text(const std::string& extra = "") { return "{" + kRequired + extra + "}"; }

// A function that returns a value can't use ASSERT, so a failed parse is recorded with EXPECT and
// a default row is handed back. The calling test then goes on without reading an empty optional.
AlertRow minimal_row() {
  auto parsed = parse_alert_row(row_text());
  EXPECT_TRUE(parsed) << parsed.error;
  return parsed.value.value_or(AlertRow{});
}

TEST_F(AlertRowJson, MinimalRowWritesNullsAndLeavesOutTheTail) {
  AlertRow row = minimal_row();
  // The input says Z, yet the row carries the zone's own offset in minutes: reading a row moves
  // the timestamp to local time and keeps the instant.
  EXPECT_EQ(row.timestamp.offset_minutes, -300);
  // Two kinds of absence show here. Unset optional fields from bar_timestamp to sample_size are
  // written as null, while empty reversal_signals and breaking_news_keywords, and the unset fields
  // that would follow has_breaking_news, leave no key at all.
  const std::string expected =
      R"({"timestamp":"2025-03-04T09:31:05-05:00","bar_timestamp":null,"symbol":"ABCD","alert_type":"hod_break",)"
      R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.25,"move_amount":0.5,"move_percent":13.3,)"
      R"("volume":120000,"volume_display":"120K","volume_ratio":3.5,"tier":"A","tier_display":"A",)"
      R"("details":"New high","country":null,"float_display":null,"float_shares":null,"short_percent":null,)"
      R"("reverse_split_date":null,"market_cap_display":null,"company_name":null,"sector":null,"industry":null,)"
      R"("data_source":null,"recommendation":"TAKE","confidence_score":0.8,"historical_win_rate":null,)"
      R"("sample_size":null,"reasoning":["volume"],"has_breaking_news":false})";
  EXPECT_EQ(alert_row_to_json(row), expected);

  // The reasoning list is required on reading, so an empty one must still be written as [].
  // Leaving it out, as is done for the two optional lists, would make the row unreadable by its
  // own parser.
  AlertRow empty_reasoning = row;
  empty_reasoning.reasoning.clear();
  std::string text = alert_row_to_json(empty_reasoning);
  EXPECT_NE(text.find(R"("reasoning":[],"has_breaking_news":false})"), std::string::npos) << text;
  auto back = parse_alert_row(text);
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(*back.value, empty_reasoning);
}

// Every field set.
AlertRow full_row() {
  AlertRow row = minimal_row();
  row.bar_timestamp = types::to_local(types::parse_rfc3339("2025-03-04T14:30:00.250Z")->instant);
  row.alert_type = types::AlertType::LodBounce;
  row.alert_type_code = 'D';
  row.country = "US";
  row.float_display = "12.3M";
  row.float_shares = 12'345'678;
  row.short_percent = 21.5;
  // This field holds a bare instant, so the -04:00 of the input is not kept. Midnight at that
  // offset comes out as 04:00:00Z, in UTC and not in the local zone.
  row.reverse_split_date = types::parse_rfc3339("2024-11-01T00:00:00-04:00")->instant;
  row.market_cap_display = "$350M";
  row.company_name = "Abcd \"Holdings\" Inc.";
  row.sector = "Tech";
  row.industry = "Software";
  row.data_source = "feed";
  row.recommendation = types::TradeRecommendation::Caution;
  row.historical_win_rate = 0.61;
  // A negative count is accepted: the field is a signed 32-bit number and no rule about its
  // meaning is applied.
  row.sample_size = -3;
  row.reversal_signals = {"wick", "volume fade"};
  row.breaking_news_keywords = {"FDA"};
  row.has_breaking_news = true;
  // A float has to be written with float precision. Widened to double first, 0.7f would print as
  // 0.699999988079071 and the check for 0.7 in the text would fail.
  row.news_sentiment = 0.7f;
  row.latest_news_ts = "2025-03-04T14:00:00Z";
  row.news_headline = "Headline";
  row.subscription_type = "realtime";
  // Above 2,147,483,647, the largest signed 32-bit value, but within the unsigned limit of
  // 4,294,967,295, so a signed conversion on the way would show up.
  row.break_count = 4'000'000'000u;
  row.acceleration_ratio = 2.5;
  row.break_velocity = 0.35;
  row.move_from_close = -7.25;
  row.session_volume = 9'000'000'000;
  row.session_volume_display = "9000.0M";
  // Small enough that fixed-point output with few decimals would round it to zero; the round trip
  // compares rows for equality, so the value has to survive exactly.
  row.vwap_distance_pct = 1e-7;

  return row;
}

TEST_F(AlertRowJson, FullRowRoundTripsInKeyOrder) {
  AlertRow row = full_row();
  std::string text = alert_row_to_json(row);
  const char* keys[] = {"timestamp",
                        "bar_timestamp",
                        "symbol",
                        "alert_type",
                        "alert_type_code",
                        "alert_type_display",
                        "price",
                        "move_amount",
                        "move_percent",
                        "volume",
                        "volume_display",
                        "volume_ratio",
                        "tier",
                        "tier_display",
                        "details",
                        "country",
                        "float_display",
                        "float_shares",
                        "short_percent",
                        "reverse_split_date",
                        "market_cap_display",
                        "company_name",
                        "sector",
                        "industry",
                        "data_source",
                        "recommendation",
                        "confidence_score",
                        "historical_win_rate",
                        "sample_size",
                        "reasoning",
                        "reversal_signals",
                        "breaking_news_keywords",
                        "has_breaking_news",
                        "news_sentiment",
                        "latest_news_ts",
                        "news_headline",
                        "subscription_type",
                        "break_count",
                        "acceleration_ratio",
                        "break_velocity",
                        "move_from_close",
                        "session_volume",
                        "session_volume_display",
                        "vwap_distance_pct"};
  std::size_t pos = 0;
  // The search for a key starts where the previous one was found, so a key that comes too early is
  // reported as missing. The quotes and the colon make the match whole: "volume": does not match
  // inside "volume_display":.
  for (const char* k : keys) {
    auto found = text.find("\"" + std::string(k) + "\":", pos);
    ASSERT_NE(found, std::string::npos) << "key " << k << " missing or out of order in " << text;
    pos = found;
  }
  EXPECT_NE(text.find(R"("bar_timestamp":"2025-03-04T09:30:00.250-05:00")"), std::string::npos);
  EXPECT_NE(text.find(R"("reverse_split_date":"2024-11-01T04:00:00Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("alert_type":"lod_bounce","alert_type_code":"D")"), std::string::npos);
  EXPECT_NE(text.find(R"("news_sentiment":0.7,)"), std::string::npos);
  EXPECT_NE(text.find(R"("recommendation":"CAUTION")"), std::string::npos);

  auto back = parse_alert_row(text);
  ASSERT_TRUE(back) << back.error;
  EXPECT_EQ(*back.value, row);
}

// The short form kept in the alert list reads back to the very text the page is sent, whatever the
// strings hold (key-like text, control bytes, escapes, UTF-8), and is much shorter.
TEST_F(AlertRowJson, ShortFormReadsBackToTheSameText) {
  // In the short form a key is replaced by the mark byte 0x01 and a code byte. These strings hold
  // text that looks like keys, quotes and marks, so a shortener or expander that confuses string
  // content with structure changes the row.
  AlertRow traps = full_row();
  traps.details = R"(,"symbol":"X" {"price":1} \" ends)";
  // The NUL is added as a single char because a literal converted to std::string ends at its first
  // NUL byte. The last bytes are UTF-8 for an accented letter and a currency sign.
  traps.company_name = std::string("bell\x01 \x01\x7f and \x01\x21 tab\t nul") + '\0' + " caf\xc3\xa9 \xe2\x82\xac";
  traps.reasoning = {"", "\"quoted\"", "back\\slash\\"};
  traps.news_headline = std::string(300, 'h');
  for (const AlertRow& row : {minimal_row(), full_row(), traps}) {
    const AlertRowTexts texts = alert_row_texts(row);
    SCOPED_TRACE(texts.json);
    EXPECT_EQ(texts.json, alert_row_to_json(row));
    EXPECT_EQ(alert_row_json(texts.shortened), texts.json);
    EXPECT_EQ(texts.shortened.find(R"("timestamp":)"), std::string::npos);
    // The minimal row has 31 keys whose names alone come to 358 bytes. With two bytes in place of
    // each name, its quotes and its colon, the saving is well over 250.
    EXPECT_LT(texts.shortened.size() + 250, texts.json.size());  // every key of a row is 6-25 bytes
    // Appending must leave what the buffer already holds, so that an array can be built in one
    // string; the opening bracket stands for that earlier content.
    std::string appended = "[";
    append_alert_row_json(appended, texts.shortened);
    EXPECT_EQ(appended, "[" + texts.json);
  }
  // A damaged short text gives text that does not read as a row, never a crash.
  std::string damaged = alert_row_texts(minimal_row()).shortened;
  // Two kinds of damage in one text: the first mark gets a different code byte, and the text then
  // ends in a mark with no code byte behind it, where a careless expander would read past the end.
  damaged[damaged.find('\x01') + 1] = '\x7f';
  damaged += '\x01';
  EXPECT_FALSE(parse_alert_row(alert_row_json(damaged)));
  // A mark whose code byte is itself a mark stands for no key, nor does that code byte.
  EXPECT_EQ(alert_row_json("\x01\x01\x22"), "\x01\x01\x22");
  // More keys than a row has fields: damaged, and copied as it is.
  std::string crowded;
  // A row has 44 keys and this text has 200 marks. The limit keeps a short damaged text from
  // growing into a far longer one.
  for (int i = 0; i < 200; ++i) crowded += "\x01\x22";
  EXPECT_EQ(alert_row_json(crowded), crowded);
}

TEST_F(AlertRowJson, NonFiniteFloatsAreWrittenAsNull) {
  AlertRow row = minimal_row();
  row.price = std::numeric_limits<double>::infinity();
  row.short_percent = std::nan("");
  row.news_sentiment = std::numeric_limits<float>::quiet_NaN();
  // This field is normally left out when unset. Here it is set but not finite, so its key stays
  // and the value becomes null, since JSON has no spelling for infinity or NaN.
  row.vwap_distance_pct = -std::numeric_limits<double>::infinity();
  std::string text = alert_row_to_json(row);
  EXPECT_NE(text.find(R"("price":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("short_percent":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("news_sentiment":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("vwap_distance_pct":null)"), std::string::npos);
}

TEST_F(AlertRowJson, MissingDefaultsAndExplicitNulls) {
  auto parsed = parse_alert_row(row_text(
      R"(,"country":null,"float_shares":null,"news_sentiment":null,"break_count":null,"unknown":{"x":[1,2,{"y":null}]})"));
  ASSERT_TRUE(parsed) << parsed.error;
  EXPECT_TRUE(parsed.value->reversal_signals.empty());
  EXPECT_TRUE(parsed.value->breaking_news_keywords.empty());
  EXPECT_FALSE(parsed.value->has_breaking_news);
  EXPECT_FALSE(parsed.value->country);
  EXPECT_FALSE(parsed.value->news_sentiment);
  EXPECT_FALSE(parsed.value->bar_timestamp);
  // Keys are matched whole and unescaped: near misses are unknown keys, escapes spell known ones.
  auto keys = parse_alert_row(row_text(R"(,"symbox":1,"tier_":2,"price2":3,"news_headlin\u0065":"H")"));
  ASSERT_TRUE(keys) << keys.error;
  EXPECT_EQ(keys.value->symbol, "ABCD");
  EXPECT_EQ(keys.value->news_headline, "H");
  // Integer literals are accepted for floats.
  auto ints = parse_alert_row(row_text(R"(,"short_percent":5,"acceleration_ratio":-2)"));
  ASSERT_TRUE(ints) << ints.error;
  EXPECT_EQ(ints.value->short_percent, 5.0);
  EXPECT_EQ(ints.value->acceleration_ratio, -2.0);
}

TEST_F(AlertRowJson, RejectsBadRows) {
  // Cuts one required field out of the body, from its key up to and including the comma before the
  // next key. For "symbol" that removes "symbol":"ABCD", and the rest stays valid JSON, so the
  // missing field is the only reason to fail.
  auto without = [](const std::string& key) {
    std::string body = kRequired;
    auto start = body.find("\"" + key + "\":");
    auto end = body.find(",\"", start + 1);
    if (end == std::string::npos)  // last key: also drop the comma before it
      body.erase(body.rfind(',', start), std::string::npos);
    else
      body.erase(start, end + 1 - start);
    return "{" + body + "}";
  };
  struct Case {
    std::string text;
    const char* why;
  };
  // Range cases sit just past or well past a limit: 4294967296 is 2^32, one more than an unsigned
  // 32-bit field holds. 1e3 is a whole number but is refused by its spelling. Repeats are detected
  // after unescaping, and for unknown keys too.
  const Case cases[] = {
      {without("reasoning"), "missing reasoning"},
      {without("confidence_score"), "missing confidence_score"},
      {without("symbol"), "missing symbol"},
      {without("timestamp"), "missing timestamp"},
      {row_text(R"(,"symbol":"X")"), "repeated key"},
      {row_text(R"(,"junk":1,"junk":2)"), "repeated unknown key"},
      {row_text(R"(,"sym\u0062ol":"X")"), "repeated key, escaped"},
      {row_text(R"(,"sample_size":2.5)"), "fraction in integer"},
      {row_text(R"(,"sample_size":3000000000)"), "i32 out of range"},
      {row_text(R"(,"break_count":-1)"), "negative u32"},
      {row_text(R"(,"break_count":4294967296)"), "u32 out of range"},
      {row_text(R"(,"float_shares":1e3)"), "exponent in integer"},
      {row_text(R"(,"has_breaking_news":null)"), "null bool"},
      {row_text(R"(,"reversal_signals":null)"), "null list"},
      {row_text(R"(,"reversal_signals":[1])"), "list of numbers"},
      {row_text(R"(,"country":5)"), "number for text"},
      {row_text(R"(,"bar_timestamp":"2025-03-04 junk")"), "bad date-time"},
      {row_text(R"(,"bar_timestamp":"2025-03-04T14:31:05")"), "date-time without offset"},
      {row_text(R"(,"unknown":tru)"), "malformed skipped value"},
      {row_text("") + " {}", "two values"},
      {row_text("") + " x", "trailing text"},
      {"[" + row_text("") + "]", "array instead of object"},
      {"{" + kRequired, "truncated"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_alert_row(c.text);
    EXPECT_FALSE(parsed) << c.why;
    // A refusal must also carry a message, because callers report `error` when the result is
    // empty.
    EXPECT_FALSE(parsed.error.empty()) << c.why;
  }
  EXPECT_TRUE(parse_alert_row(row_text("") + " \n\t ")) << "trailing white space is fine";
}

TEST_F(AlertRowJson, VocabularyIsExactAndCaseSensitive) {
  // Replaces the first match only. `from` must occur in the minimal row's text: otherwise find
  // returns npos and replace throws std::out_of_range.
  auto with = [](const std::string& from, const std::string& to) {
    std::string text = row_text();
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<std::string, std::string> bad[] = {
      {R"("alert_type":"hod_break")", R"("alert_type":"HOD_BREAK")"},
      {R"("alert_type":"hod_break")", R"("alert_type":"hod_breakout")"},
      {R"("tier":"A")", R"("tier":"a")"},
      {R"("recommendation":"TAKE")", R"("recommendation":"take")"},
      {R"("alert_type_code":"H")", R"("alert_type_code":"HH")"},
      {R"("alert_type_code":"H")", R"("alert_type_code":"")"},
  };
  for (const auto& [from, to] : bad) EXPECT_FALSE(parse_alert_row(with(from, to))) << to;
  // The message has to quote the value that was not recognised, so that a new or misspelt alert
  // type can be told from the error alone.
  auto unknown = parse_alert_row(with(R"("alert_type":"hod_break")", R"("alert_type":"HOD_BREAK")"));
  EXPECT_NE(unknown.error.find("HOD_BREAK"), std::string::npos) << unknown.error;

  // Goes through the whole list of alert types, so a type whose wire name or code is known to the
  // writer but not to the parser fails here. Name and code are replaced together, as they stand
  // side by side in the text.
  for (auto type : types::kAllAlertTypes) {
    std::string wire(types::to_wire(type));
    std::string code(1, types::alert_type_code(type));
    auto parsed =
        parse_alert_row(with(R"("alert_type":"hod_break","alert_type_code":"H")",
                             R"("alert_type":")" + wire + R"(","alert_type_code":")" + code + "\""));
    ASSERT_TRUE(parsed) << wire << ": " << parsed.error;
    EXPECT_EQ(parsed.value->alert_type, type);
    EXPECT_NE(alert_row_to_json(*parsed.value).find(R"("alert_type_code":")" + code + "\""),
              std::string::npos);
  }
  // A non-ASCII one-character code survives the round trip.
  auto accented = parse_alert_row(with(R"("alert_type_code":"H")", "\"alert_type_code\":\"\xC3\xA9\""));
  ASSERT_TRUE(accented) << accented.error;
  // The code is one character, not one byte: C3 A9 is two bytes of UTF-8 but the single code point
  // U+00E9, while "HH" above is refused as two characters.
  EXPECT_EQ(accented.value->alert_type_code, U'\u00e9');
  EXPECT_NE(alert_row_to_json(*accented.value).find("\"alert_type_code\":\"\xC3\xA9\""), std::string::npos);
}

TEST_F(AlertRowJson, CacheArrayIsAllOrNothing) {
  // The second row's "symbol2" is an unknown key, which is skipped inside an array just as in a
  // single row, so both rows count.
  std::string good = "[" + row_text() + "," + row_text(R"(,"symbol2":1)") + "]";
  auto rows = parse_alert_rows_array(good);
  ASSERT_TRUE(rows) << rows.error;
  EXPECT_EQ(rows.value->size(), 2u);

  auto empty = parse_alert_rows_array(" [ ] ");
  ASSERT_TRUE(empty) << empty.error;
  EXPECT_TRUE(empty.value->empty());

  // The first case opens with a good row and then has one lacking required fields; the good row
  // must not be returned alone. Empty text is an error, unlike an empty array, and a bare row
  // without brackets is not taken as a list of one.
  const std::string bad[] = {
      "[" + row_text() + ",{\"symbol\":\"X\"}]",
      "[" + row_text() + "] []",
      row_text(),
      "[" + row_text() + ",]",
      "",
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_alert_rows_array(text)) << text;
}

}  // namespace
}  // namespace quorvane::core
