// Compact number texts and RFC 3339 date-times.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "formatter.hpp"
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
  };
  for (const auto& c : cases) {
    auto parsed = types::parse_rfc3339(c.in);
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(types::format_rfc3339(*parsed), c.out);
  }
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
}  // namespace quorvane::core
