// Desktop notifications of tier A alerts: their text, the limits on bursts, and which alerts reach them.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "notifications.hpp"
#include "supervisor.hpp"

namespace quorvane::gui {
namespace {

using Clock = NotificationLimiter::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(NotificationLimiter, OnePerSymbolPerThirtySecondsAndOnePerSecondInAll) {
  struct Step {
    Clock::duration at;
    const char* symbol;
    bool shown;
  };
  // One timeline; each step is judged against what was shown before it.
  const Step steps[] = {
      {seconds(0), "AAA", true},
      {milliseconds(10), "AAA", false},   // same symbol at once
      {milliseconds(999), "BBB", false},  // another symbol within the second
      {seconds(1), "BBB", true},          // the second is over
      {seconds(1), "CCC", false},
      {seconds(2), "AAA", false},         // AAA still within its 30 s
      {milliseconds(29999), "AAA", false},
      {seconds(30), "AAA", true},         // 30 s after AAA was shown
      {milliseconds(30500), "DDD", false},
      {seconds(31), "BBB", true},         // 30 s after BBB was shown
      {seconds(32), "CCC", true},         // refused ones do not count
      {seconds(33), "DDD", true},
      {seconds(3600), "AAA", true},
  };
  NotificationLimiter limiter;
  // The limiter is handed the time on each call, so an hour of the timeline is checked without
  // waiting.
  const Clock::time_point start{seconds(1000)};
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.symbol << " at " << std::chrono::duration<double>(s.at).count() << " s");
    EXPECT_EQ(limiter.admit(s.symbol, start + s.at), s.shown);
  }
}

TEST(NotificationLimiter, ABurstOfFiftyShowsOneAndTheNextSecondOneMore) {
  NotificationLimiter limiter;
  const Clock::time_point start{seconds(5)};
  int shown = 0;
  // The calls are 10 ms apart, from 0 to 490 ms, over the symbols S0 to S6. Only the first, S0 at
  // 0 ms, gets through; the rest fall within its second.
  for (int i = 0; i < 50; ++i) shown += limiter.admit("S" + std::to_string(i % 7), start + milliseconds(i * 10));
  EXPECT_EQ(shown, 1);
  // S1 was refused during the burst, so it has no 30 s wait of its own, and one second has passed
  // since S0 was shown.
  EXPECT_TRUE(limiter.admit("S1", start + seconds(1)));
}

core::AlertRow tier_row(std::string symbol, types::QualityTier tier) {
  core::AlertRow r;
  r.symbol = std::move(symbol);
  r.tier = tier;
  r.alert_type_display = "HOD Break";
  r.price = 12.345;
  r.details = "New high of day";
  return r;
}

TEST(AlertNotice, TitleIsSymbolAndTypeBodyIsPriceAndHeadline) {
  auto row = tier_row("ABCD", types::QualityTier::A);
  auto n = make_alert_notice(row);
  EXPECT_EQ(n.symbol, "ABCD");
  EXPECT_EQ(n.title, "ABCD \u00b7 HOD Break");
  // The price is shown with two decimals, so 12.345 becomes $12.35. Without a news headline the
  // details fill the second line.
  EXPECT_EQ(n.body, "$12.35\nNew high of day");
  row.news_headline = "ABCD wins approval";
  // A news headline takes the place of the details.
  EXPECT_EQ(make_alert_notice(row).body, "$12.35\nABCD wins approval");
  row.news_headline = "";
  row.details = "";
  // With both texts empty the body is the price alone, with no line break after it.
  EXPECT_EQ(make_alert_notice(row).body, "$12.35");
}

struct Silent : Emitter {
  void emit(std::string_view, std::string) override {}
};
// Records the symbols in call order, so the test sees both which alerts arrived and how often.
struct Seen : DesktopNotifier {
  std::vector<std::string> symbols;
  void tier_a_alert(const core::AlertRow& row) override { symbols.push_back(row.symbol); }
};

TEST(AlertNotice, OnlyAdmittedTierAAlertsWithTheSettingOnReachTheNotifier) {
  struct Case {
    std::string min_tier;
    bool desktop;
    std::vector<std::string> seen;
  };
  // With minimum tier C the B and C rows pass the tier setting and still must not notify, so the
  // notifier's own rule is separate from min_tier.
  for (const auto& c : std::vector<Case>{{"C", true, {"a"}}, {"A", true, {"a"}}, {"C", false, {}}}) {
    SCOPED_TRACE(c.min_tier + (c.desktop ? " on" : " off"));
    // Never run in this test: anything posted to it stays queued, and the notifier must be reached
    // within process_alert_row itself.
    boost::asio::io_context io;
    Silent app;
    RuntimeSettings s;
    s.min_tier = c.min_tier;
    s.desktop_notifications = c.desktop;
    SharedSettings settings(s);
    AlertList alerts;
    core::Notifier notify(io.get_executor());
    Seen seen;
    for (auto [symbol, tier] : {std::pair{"a", types::QualityTier::A}, std::pair{"b", types::QualityTier::B},
                                std::pair{"c", types::QualityTier::C}}) {
      // The list, settings and notifier are new for each case, so no alert of one case can affect
      // the next.
      process_alert_row(app, tier_row(symbol, tier), settings, alerts, notify, &seen);
    }
    EXPECT_EQ(seen.symbols, c.seen);
  }
}

}  // namespace
}  // namespace quorvane::gui
