// The synthetic market as a feed: its streams decoded with the monitor's own readers, and its candles
// checked against the alerts it streamed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "market.hpp"
#include "news_json.hpp"
#include "server_message.hpp"
#include "sources.hpp"

namespace {

using quorvane::core::ServerMessage;
using namespace quorvane::server;

// The fixed seed keeps runs comparable, since the tests below assert minimum counts. Tests that
// need more news pass a higher chance than the default.
Market::Options small_market(double breaking_news_chance = 0.06) {
  Market::Options o;
  o.seed = 7;
  o.symbol_count = 60;
  o.history_alerts = 900;
  o.history_articles = 150;
  o.breaking_news_chance = breaking_news_chance;
  return o;
}

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF, which a plain char may hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Common shape for stored and live alerts, with the time in microseconds since the epoch so that
// it compares directly with bar starts.
struct StreamedAlert {
  std::string symbol;
  std::int64_t t_us;
  double price;
};

TEST(AlertServerMarket, CandlesSpanEveryStreamedAlertPriceInEachTimeframe) {
  Market market(small_market());
  // The stored history counts as streamed too: the recent-alerts query hands it to the page.
  std::vector<StreamedAlert> alerts;
  for (const auto& a : market.recent_alerts(100'000)) {
    alerts.push_back({a.symbol, a.timestamp.time_since_epoch().count(), a.price});
  }
  auto source = make_alert_source(market);
  std::size_t live = 0;
  for (int i = 0; i < 600; ++i) {
    auto m = quorvane::core::parse_server_message(source->next_message());
    ASSERT_TRUE(m) << m.error;
    if (m.value->kind != ServerMessage::Kind::Alert) continue;
    const auto& row = *m.value->alert;
    auto t = std::chrono::duration_cast<std::chrono::microseconds>(row.timestamp.instant.time_since_epoch());
    alerts.push_back({row.symbol, t.count(), row.price});
    ++live;
  }
  ASSERT_GT(live, 500u);

  std::map<std::string, std::vector<const StreamedAlert*>> by_symbol;
  for (const auto& a : alerts) by_symbol[a.symbol].push_back(&a);

  // 5000 bars of 1 m reach back 83 hours of the clock, weekend or not, while the stored history spreads over
  // the last three weekdays: how much of it the bars cover depends on the day (on a Monday morning less than
  // half). Every alert newer than the oldest such bar must be checked, and there must be stored ones among them.
  const std::int64_t minute_bars_from = now_us().time_since_epoch().count() - 4999LL * 60'000'000;
  const auto in_minute_bars = static_cast<std::size_t>(std::count_if(
      alerts.begin(), alerts.end(), [&](const StreamedAlert& a) { return a.t_us >= minute_bars_from; }));
  ASSERT_GT(in_minute_bars, live + 100);

  struct Frame {
    const char* name;
    std::int64_t step_us;
    std::size_t min_checked;  // 5000 bars of 5 s reach back 7 hours: the live alerts at least
  };
  for (const Frame frame : {Frame{"5s", 5'000'000, live}, Frame{"1m", 60'000'000, in_minute_bars},
                            Frame{"D", 86'400'000'000, alerts.size()}}) {
    SCOPED_TRACE(frame.name);
    std::size_t checked = 0;
    for (const auto& [ticker, list] : by_symbol) {
      const Symbol* symbol = market.find(ticker);
      ASSERT_NE(symbol, nullptr) << ticker;
      auto bars = market.candles(*symbol, frame.name, 5000);
      ASSERT_TRUE(bars && !bars->empty()) << ticker;
      // Asked again, the finished bars are the same: a chart's refresh redraws nothing but the live bar.
      auto again = market.candles(*symbol, frame.name, 5000);
      ASSERT_TRUE(again && again->size() == bars->size());
      const std::size_t shift = again->front().ts > bars->front().ts ? 1 : 0;  // a bar began in between
      for (std::size_t i = 1; i + shift < bars->size(); ++i) {
        const Candle &x = (*bars)[i], &y = (*again)[i + shift];
        ASSERT_TRUE(x.ts == y.ts && x.open == y.open && x.high == y.high && x.low == y.low && x.close == y.close)
            << ticker << " bar " << i;
      }
      for (std::size_t i = 0; i < bars->size(); ++i) {
        const Candle& c = (*bars)[i];
        ASSERT_TRUE(c.low > 0 && c.low <= std::min(c.open, c.close) && c.high >= std::max(c.open, c.close))
            << ticker << " bar " << i;
        if (i > 0) {
          ASSERT_LT(c.ts, (*bars)[i - 1].ts);
        }
      }
      for (const StreamedAlert* a : list) {
        // The bar that holds the alert's time, and the bar the chart marks: the nearest start, the
        // earlier one on a tie. Bars are newest first.
        const Candle* holding = nullptr;
        const Candle* nearest = nullptr;
        std::int64_t best = INT64_MAX;
        for (auto it = bars->rbegin(); it != bars->rend(); ++it) {
          std::int64_t start = it->ts.time_since_epoch().count();
          if (start <= a->t_us && a->t_us < start + frame.step_us) holding = &*it;
          if (std::llabs(start - a->t_us) < best) {
            best = std::llabs(start - a->t_us);
            nearest = &*it;
          }
        }
        if (holding == nullptr) continue;  // older than the bars asked for
        ++checked;
        for (const Candle* c : {holding, nearest}) {
          EXPECT_TRUE(c->low <= a->price && a->price <= c->high)
              << ticker << " alert at " << a->t_us << " price " << a->price << " outside bar at "
              << c->ts.time_since_epoch().count() << " [" << c->low << ", " << c->high << "]";
        }
      }
    }
    EXPECT_GE(checked, frame.min_checked);
  }
}

TEST(AlertServerMarket, PatternAlertsCoverEveryDirectionAndTierWithConsistentLevels) {
  Market market(small_market());
  auto source = make_pattern_source(market);
  std::set<std::string> directions, tiers;
  for (int i = 0; i < 1000; ++i) {
    auto m = quorvane::core::parse_pattern_server_message(source->next_message());
    ASSERT_TRUE(m) << m.error;
    const auto& p = m.value->pattern;
    directions.insert(lower(p.direction));
    tiers.insert(lower(p.tier));
    ASSERT_GT(p.entry_price, 0);
    if (lower(p.direction) == "neutral") {
      EXPECT_FALSE(p.stop_loss || p.target) << p.pattern_type;
    } else {
      // Multiplying by side lets one pair of comparisons serve both directions. For a short at 10
      // with its stop at 10.50, -10.50 < -10 holds, so the stop lies above the entry.
      const double side = lower(p.direction) == "long" ? 1 : -1;
      if (p.stop_loss) {
        EXPECT_LT(side * *p.stop_loss, side * p.entry_price) << p.pattern_type;
      }
      if (p.target) {
        EXPECT_GT(side * *p.target, side * p.entry_price) << p.pattern_type;
      }
    }
  }
  // Comparing whole sets fails on an unexpected value as well as on a missing one.
  EXPECT_EQ(directions, (std::set<std::string>{"long", "short", "neutral"}));
  EXPECT_EQ(tiers, (std::set<std::string>{"a", "b", "c", "fade"}));
}

TEST(AlertServerMarket, DemoNewsComesFromSeveralSourcesAndSummariesPrecedeAlertsOfTheirSymbol) {
  Market market(small_market(0.12));
  auto news = make_news_source(market);
  std::set<std::string> sources;
  for (int i = 0; i < 300; ++i) {
    auto m = quorvane::core::parse_news_server_message(news->next_message());
    ASSERT_TRUE(m) << m.error;
    sources.insert(m.value->article.source);
  }
  for (const char* s : {"benzinga", "dow jones", "fly on the wall", "alpaca", "ibkr-bz", "ibkr-djnl", "ibkr-fly"}) {
    EXPECT_TRUE(sources.contains(s)) << s;
  }
  // Seven sources are named above, so at least two more must appear.
  EXPECT_GE(sources.size(), 9u);

  auto alerts = make_alert_source(market);
  std::set<std::string> providers;
  std::size_t summaries = 0, with_earlier = 0;
  for (int i = 0; i < 3000; ++i) {
    auto m = quorvane::core::parse_server_message(alerts->next_message());
    ASSERT_TRUE(m) << m.error;
    if (m.value->kind != ServerMessage::Kind::NewsContext) continue;
    ++summaries;
    const auto& ctx = m.value->news_context;
    ASSERT_TRUE(ctx.has_breaking_news);
    ASSERT_FALSE(ctx.articles.empty());
    if (ctx.articles.size() > 1) ++with_earlier;
    for (const auto& a : ctx.articles) {
      providers.insert(a.provider);
      EXPECT_TRUE(market.article(a.article_id)) << "summary names an unknown article " << a.article_id;
    }
    // Only the leading article is checked: its matched keywords must all be in the summary's own
    // list.
    for (const auto& k : ctx.articles.front().matched_keywords) {
      EXPECT_NE(std::find(ctx.keywords.begin(), ctx.keywords.end(), k), ctx.keywords.end()) << k;
    }
    // The alert that the summary is about comes next, annotated with the same news.
    auto next = quorvane::core::parse_server_message(alerts->next_message());
    // The lookahead consumed a message, so it is counted against the 3000.
    ++i;
    ASSERT_TRUE(next) << next.error;
    ASSERT_EQ(next.value->kind, ServerMessage::Kind::Alert);
    const auto& row = *next.value->alert;
    EXPECT_EQ(row.symbol, ctx.symbol);
    EXPECT_TRUE(row.has_breaking_news);
    EXPECT_EQ(row.news_headline.value_or(""), ctx.articles.front().headline);
  }
  EXPECT_GT(summaries, 150u);
  EXPECT_GT(with_earlier, 0u);
  for (const char* p : {"BZ", "DJ-N", "DJ-RTG", "DJ-RTS", "FLY"}) EXPECT_TRUE(providers.contains(p)) << p;
}

// Checks that every element is closed in order; returns the first fault, empty when well formed.
std::string html_fault(const std::string& html) {
  // These elements have no closing tag and must not go on the stack, or they would be reported as
  // left open.
  static const std::set<std::string> kVoid{"br", "hr", "img"};
  std::vector<std::string> open;
  for (std::size_t pos = html.find('<'); pos != std::string::npos; pos = html.find('<', pos + 1)) {
    auto end = html.find('>', pos);
    if (end == std::string::npos) return "unterminated tag";
    std::string tag = html.substr(pos + 1, end - pos - 1);
    bool closing = !tag.empty() && tag[0] == '/';
    // The name ends at the first space or slash, so "a href=..." gives "a", "/p" gives "p" and
    // "br/" gives "br". Without either, the huge npos count makes substr take the rest.
    std::string name = lower(tag.substr(closing ? 1 : 0, tag.find_first_of(" /", closing ? 1 : 0) - (closing ? 1 : 0)));
    if (name.empty()) return "empty tag name";
    // Tested before the void elements are skipped, so an img with an event attribute is caught
    // too.
    if (name == "script" || tag.find(" on") != std::string::npos) return "executable markup: <" + tag + ">";
    auto href = tag.find("href=\"");
    if (href != std::string::npos && tag.compare(href + 6, 8, "https://") != 0) return "non-https link: " + tag;
    if (kVoid.contains(name)) continue;
    if (!closing) {
      open.push_back(name);
    } else if (open.empty() || open.back() != name) {
      // For <b><i></b> the stack top is i when </b> arrives, giving "</b> closes <i>".
      return "</" + name + "> closes " + (open.empty() ? std::string("nothing") : "<" + open.back() + ">");
    } else {
      open.pop_back();
    }
  }
  return open.empty() ? std::string() : "<" + open.back() + "> left open";
}

TEST(AlertServerMarket, ArticleBodiesAreWellFormedHtml) {
  Market market(small_market(0.12));
  for (int i = 0; i < 200; ++i) market.next_article();
  for (int i = 0; i < 400; ++i) market.next_alert();
  std::size_t bodies = 0;
  std::set<std::string> first_tags;
  for (const auto& listed : market.recent_articles(10'000)) {
    // Its body carries a script, which html_fault would report; it is checked separately at the
    // end.
    if (listed.id == kScriptedArticleId) continue;
    auto a = market.article(listed.id);
    ASSERT_TRUE(a);
    EXPECT_EQ(html_fault(a->summary), "") << a->id << ": " << a->summary;
    ASSERT_EQ(a->has_content, !a->content.empty()) << a->id;
    if (!a->has_content) continue;
    ++bodies;
    EXPECT_EQ(html_fault(a->content), "") << a->id << ": " << a->content;
    EXPECT_TRUE(a->content.starts_with("<p>")) << a->content;
    std::size_t paragraphs = 0;
    for (auto pos = a->content.find("<p>"); pos != std::string::npos; pos = a->content.find("<p>", pos + 1)) {
      ++paragraphs;
    }
    EXPECT_GE(paragraphs, 3u) << a->content;
    EXPECT_NE(a->content.find(a->symbols.front()), std::string::npos) << a->content;
    // Collected across all bodies, since a single one need not use every kind of markup.
    for (const char* tag : {"<h3>", "<ul>", "<blockquote>", "<a href="}) {
      if (a->content.find(tag) != std::string::npos) first_tags.insert(tag);
    }
  }
  EXPECT_GT(bodies, 300u);
  EXPECT_EQ(first_tags.size(), 4u) << "bodies use headings, lists, quotations and links";
  // The one scripted article keeps its script for the page's sanitiser tests.
  auto scripted = market.article(kScriptedArticleId);
  ASSERT_TRUE(scripted);
  // The message also contains the offending tag, so only its fixed part is searched for.
  EXPECT_NE(html_fault(scripted->content).find("executable markup"), std::string::npos);
}

}  // namespace
