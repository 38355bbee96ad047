// Compact number texts and RFC 3339 date-times.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <filesystem>
#include <limits>
#include <string>

#include <unistd.h>

#include "formatter.hpp"
#include "news_json.hpp"
#include "scoped_locale.hpp"
#include "scoped_time_zone.hpp"

namespace quorvane::core {
namespace {

struct IntCase {
  std::int64_t in;
  const char* out;
};

TEST(FormatFloat, Table) {
  const IntCase cases[] = {
      {12'345'678, "12.3M"},
      {2'500, "2K"},
      {3'500, "4K"},  // 2.5 and 3.5: ties to even
      {999'999'999, "1000.0M"},
      {1'000'000'000, "1.0B"},
      {1'250'000'000, "1.2B"},
      {1'350'000'000, "1.4B"},
      {999, "999"},
      {0, "0"},
      {-5'000, "-5000"},
      {1'000, "1K"},
      {999'999, "1000K"},
      {1'000'000, "1.0M"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.9B"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.in), c.out) << c.in;
}

TEST(FormatVolume, Table) {
  const IntCase cases[] = {
      {999'999, "1000K"},
      {850, "850"},
      {1'000, "1K"},
      {999, "999"},
      {-5'000, "-5000"},
      {1'500, "2K"},
      {2'500, "2K"},
      {1'000'000, "1.0M"},
      {1'050'000, "1.1M"},
      {1'250'000, "1.2M"},
      {5'000'000'000, "5000.0M"},
      {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_volume(c.in), c.out) << c.in;
}

TEST(FormatMarketCap, Table) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {1'234'567'890, "$1.2B"},
      {350'400'000, "$350M"},
      {999.6, "$1000"},
      {-2e9, "$-2000000000"},
      {1e9, "$1.0B"},
      {999'999'999, "$1000M"},
      {1e6, "$1M"},
      {2'500, "$2K"},
      {0.5, "$0"},
      {1.5, "$2"},
      {0, "$0"},
      {std::nan(""), "$NaN"},
      {1.25e9, "$1.2B"},
      {-0.4, "$-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_market_cap(c.in), c.out) << c.in;
}

TEST(Rfc3339, ParseAndFormatRoundTrip) {
  struct Case {
    const char* in;
    const char* out;  // written back with the parsed offset
  };
  const Case cases[] = {
      {"2025-03-04T14:31:05Z", "2025-03-04T14:31:05Z"},
      {"2025-03-04T09:31:05.123-05:00", "2025-03-04T09:31:05.123-05:00"},
      {"2025-03-04T09:31:05.1-05:00", "2025-03-04T09:31:05.100-05:00"},
      {"2025-03-04T09:31:05.123400+05:30", "2025-03-04T09:31:05.123400+05:30"},
      {"2025-03-04T09:31:05.1234567+00:00", "2025-03-04T09:31:05.123456700Z"},
      {"2025-03-04T09:31:05.000000000Z", "2025-03-04T09:31:05Z"},
      {"2025-03-04t09:31:05z", "2025-03-04T09:31:05Z"},
      {"2025-03-04 09:31:05+01:00", "2025-03-04T09:31:05+01:00"},
      {"2024-02-29T23:59:59.999999999-00:30", "2024-02-29T23:59:59.999999999-00:30"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      // Offsets at both ends of the years 0000-9999.
      {"0001-01-01T05:30:00+05:30", "0001-01-01T05:30:00+05:30"},
      {"9999-12-31T18:29:59.5-05:30", "9999-12-31T18:29:59.500-05:30"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      // A leap second is held as the last second of its minute, with its fraction.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z"},
      {"2016-12-31T23:59:60.25Z", "2016-12-31T23:59:59.250Z"},
      {"2017-01-01T00:59:60+01:00", "2017-01-01T00:59:59+01:00"},
  };
  for (const auto& c : cases) {
    auto parsed = types::parse_rfc3339(c.in);
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(types::format_rfc3339(*parsed), c.out);
  }
}

// Every date from year 1 to 9999 (also before 1677 and after 2262, outside a 64-bit count of nanoseconds)
// through the text form, the alert row's three date fields and the news summary's two.
TEST(Rfc3339, EveryYearFrom1To9999ThroughEveryDateField) {
  testing::ScopedTimeZone zone("UTC0");
  const char* dates[] = {
      "0001-01-01T00:00:00Z",
      "0001-01-01T00:00:00.000000001Z",
      "1066-10-14T09:00:00.500Z",
      "1677-09-21T00:12:43.145224191Z",
      "1677-09-21T00:12:43.145224192Z",
      "1969-12-31T23:59:59.999999Z",
      "2025-03-04T14:31:05.123Z",
      "2262-04-11T23:47:16.854775807Z",
      "2262-04-11T23:47:16.854775808Z",
      "9999-12-31T23:59:59.999999999Z",
  };
  for (const char* d : dates) {
    const std::string date = d;
    auto parsed = types::parse_rfc3339(date);
    ASSERT_TRUE(parsed) << date;
    EXPECT_EQ(types::format_rfc3339(*parsed), date);

    AlertRow row;
    row.timestamp = types::to_local(parsed->instant);
    row.bar_timestamp = row.timestamp;
    row.reverse_split_date = parsed->instant;
    std::string text = alert_row_to_json(row);
    for (const char* key : {"timestamp", "bar_timestamp", "reverse_split_date"})
      EXPECT_NE(text.find("\"" + std::string(key) + "\":\"" + date + "\""), std::string::npos)
          << key << " " << text;
    auto reread = parse_alert_row(text);
    ASSERT_TRUE(reread) << reread.error;
    EXPECT_EQ(alert_row_to_json(*reread.value), text);

    auto context = parse_news_context(R"({"symbol":"A","timestamp":")" + date +
                                      R"(","has_breaking_news":false,"articles":[{"provider":"BZ","article_id":"1",)"
                                      R"("headline":"h","article_time":")" +
                                      date + R"(","matched_keywords":[]}],"lookback_minutes":5,"keywords":[]})");
    ASSERT_TRUE(context) << context.error;
    std::string encoded = news_context_to_json(*context.value);
    EXPECT_NE(encoded.find("\"timestamp\":\"" + date + "\""), std::string::npos) << encoded;
    EXPECT_NE(encoded.find("\"article_time\":\"" + date + "\""), std::string::npos) << encoded;
  }

  // A leap second does not fail the record that holds it (the text forms are in the table above).
  AlertRow leap;
  std::string leap_text = alert_row_to_json(leap);
  std::string at = "\"timestamp\":\"";
  std::size_t pos = leap_text.find(at) + at.size();
  leap_text.replace(pos, leap_text.find('"', pos) - pos, "2016-12-31T23:59:60.5Z");
  auto leap_row = parse_alert_row(leap_text);
  ASSERT_TRUE(leap_row) << leap_row.error;
  EXPECT_EQ(types::format_rfc3339(leap_row.value->timestamp), "2016-12-31T23:59:59.500Z");

  // Instants whose text would need a year outside 0000-9999 are refused; a local time that would fall
  // outside it is written in UTC instead, so that every written date reads back.
  EXPECT_FALSE(types::parse_rfc3339("0000-01-01T00:00:00+00:01"));
  EXPECT_FALSE(types::parse_rfc3339("9999-12-31T23:59:59-00:01"));
  zone.set("IST-5:30");
  auto last = types::parse_rfc3339("9999-12-31T20:00:00Z");
  ASSERT_TRUE(last);
  EXPECT_EQ(types::format_rfc3339(types::to_local(last->instant)), "9999-12-31T20:00:00Z");
  EXPECT_EQ(types::format_rfc3339(types::to_local(types::parse_rfc3339("0001-01-01T00:00:00Z")->instant)),
            "0001-01-01T05:30:00+05:30");
}

TEST(Rfc3339, InstantIsOffsetIndependent) {
  auto a = types::parse_rfc3339("2025-03-04T16:31:05+02:00");
  auto b = types::parse_rfc3339("2025-03-04T14:31:05Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->instant, b->instant);
  EXPECT_EQ(a->offset_minutes, 120);
  EXPECT_EQ(types::format_rfc3339_utc(a->instant), "2025-03-04T14:31:05Z");
}

TEST(Rfc3339, RejectsMalformed) {
  const char* bad[] = {
      "",
      "2025-03-04",
      "2025-03-04T14:31:05",   // no offset
      "2025-03-04T14:31Z",     // no seconds
      "2025-02-30T14:31:05Z",  // no such day
      "2025-13-04T14:31:05Z",
      "2025-03-04T24:00:00Z",
      "2025-03-04T14:60:05Z",
      "2025-03-04T14:31:05.Z",     // empty fraction
      "2025-03-04T14:31:05+0500",  // offset without colon
      "2025-03-04T14:31:05+24:00",
      "2025-03-04T14:31:05Zjunk",
      "25-03-04T14:31:05Z",
      "2025-03-04X14:31:05Z",
  };
  for (const char* s : bad) EXPECT_FALSE(types::parse_rfc3339(s)) << s;
}

TEST(LocalZone, LocalOffsetFollowsTheZoneAtThatInstant) {
  testing::ScopedTimeZone zone("EST5EDT,M3.2.0,M11.1.0");
  auto winter = types::parse_rfc3339("2025-03-04T14:31:05Z");
  auto summer = types::parse_rfc3339("2025-07-04T14:31:05Z");
  ASSERT_TRUE(winter && summer);
  EXPECT_EQ(types::format_rfc3339(types::to_local(winter->instant)), "2025-03-04T09:31:05-05:00");
  EXPECT_EQ(types::format_rfc3339(types::to_local(summer->instant)), "2025-07-04T10:31:05-04:00");

  zone.set("UTC0");
  EXPECT_EQ(types::format_rfc3339(types::to_local(winter->instant)), "2025-03-04T14:31:05Z");
  zone.set("IST-5:30");
  EXPECT_EQ(types::format_rfc3339(types::to_local(winter->instant)), "2025-03-04T20:01:05+05:30");
}

}  // namespace
// Symbols are upper-cased in ASCII letter by letter, also under a Turkish locale, whose rules turn "i" into
// a dotted capital I (U+0130); without localedef the function is still checked in the "C" locale.
TEST(UpperAscii, SymbolsStayAsciiUnderATurkishLocale) {
  testing::ScopedTurkishLocale turkish;
  if (turkish.active()) {
    EXPECT_EQ(std::towupper(L'i'), static_cast<std::wint_t>(0x130)) << "Turkish rules in force";
  }

  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"nio", "NIO"},
      {"brk.b", "BRK.B"},
      {"AAPL", "AAPL"},
      {"i\xC4\xB1z", "I\xC4\xB1Z"},            // a dotless i (U+0131) is kept as it is
      {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},  // so is every other non-ASCII letter
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(types::to_upper_ascii(c.in), c.out) << c.in;
}

}  // namespace quorvane::core
