#pragma once
// The synthetic market behind the local alert server: a universe of symbols with prices, floats and
// company data; a generator of alerts, news articles and pattern alerts; the stored histories that the
// HTTP queries page through; candles; and the pattern watchlist. Everything is derived from one seed.
// All public members are safe to call from several threads.

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <deque>
#include <vector>

#include "display.hpp"
#include "quorvane/types/alerts.hpp"
#include "quorvane/types/core.hpp"

namespace quorvane::server {

struct Symbol {
  std::string ticker;
  std::string company_name;
  std::string sector;
  std::string industry;
  std::optional<std::string> country;
  std::string exchange;
  bool is_etf = false;
  bool has_bars = true;  // false for a fresh listing without any trading yet
  double prev_close = 0;
  std::int64_t shares_outstanding = 0;
  std::int64_t float_shares = 0;
  std::int64_t shortable_shares = 0;
  std::optional<double> short_percent;
  std::optional<TimePoint> reverse_split;
  std::optional<int> reverse_split_ratio;
  std::int64_t avg_volume = 0;  // shares per day
  double daily_sigma = 0.03;    // typical daily move as a fraction
  double activity = 1.0;        // weight when picking symbols for alerts
  std::uint64_t noise_seed = 0;
};

struct AlertRecord {
  std::uint64_t id = 0;
  std::string symbol;
  types::AlertType type = types::AlertType::HodBreak;
  TimePoint timestamp;
  std::optional<TimePoint> bar_timestamp;
  double price = 0;
  double move_amount = 0;
  double move_percent = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  types::QualityTier tier = types::QualityTier::C;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<TimePoint> reverse_split_date;
  std::optional<double> market_cap;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  types::TradeRecommendation recommendation = types::TradeRecommendation::Caution;
  double confidence_score = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;
  std::vector<std::string> breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;
  std::optional<std::int64_t> session_volume;
  std::optional<double> vwap_distance_pct;
  std::string session;  // premarket, regular, afterhours, overnight
};

struct Article {
  std::string id;
  std::string source;
  std::string provider;  // provider code used in news summaries: BZ, DJ-N, FLY, ...
  std::vector<std::string> symbols;
  std::string headline;
  std::string summary;  // may hold a little HTML; empty for some articles
  std::string url;
  std::string author;   // empty for some articles
  TimePoint timestamp;
  TimePoint created_at;
  std::string content;  // HTML body; empty when has_content is false
  bool has_content = false;
  std::vector<std::string> keywords;
  float sentiment = 0;
};

struct PatternRecord {
  std::string symbol;
  std::string pattern_type;
  std::string direction;
  double entry_price = 0;
  std::optional<double> stop_loss;
  std::optional<double> target;
  std::string tier;
  double confidence = 0;
  TimePoint timestamp;
  std::optional<std::string> timeframe;
  std::optional<std::string> notes;
};

struct Candle {
  TimePoint ts;
  double open, high, low, close;
  std::int64_t volume;
};

// An alert together with the breaking-news article that fired with it, if any, and the symbol's other
// stored articles of the hour before it (newest first), which a news summary lists beside it.
struct GeneratedAlert {
  AlertRecord alert;
  std::optional<Article> breaking_article;
  std::vector<Article> earlier_articles;
};

struct SymbolProfileFacts {
  Symbol symbol;
  double price = 0;
  std::size_t total_alerts = 0;
  std::size_t total_news = 0;
  std::optional<TimePoint> first_alert;
  std::optional<TimePoint> last_alert;
};

template <typename T>
struct Page {
  std::vector<T> items;
  std::int64_t page = 1;
  std::int64_t per_page = 50;
  std::int64_t pages = 0;
  std::int64_t total = 0;
};

// The article whose body carries a <script> element and an onerror attribute (for sanitiser tests).
inline constexpr std::string_view kScriptedArticleId = "xss-test-article";
// A listed symbol without any bars, alerts or news yet.
inline constexpr std::string_view kNoBarsSymbol = "NEWL";

class Market {
 public:
  struct Options {
    std::uint64_t seed = 1;
    std::size_t symbol_count = 320;
    std::size_t history_alerts = 3000;   // alerts stored at start, spread over the last three days
    std::size_t history_articles = 400;  // articles stored at start, spread over the last two days
    std::size_t max_alerts = 20000;      // history bound
    std::size_t max_articles = 5000;
    double breaking_news_chance = 0.06;  // chance that an alert comes with a fresh breaking article
  };

  explicit Market(const Options& options);

  const std::vector<Symbol>& symbols() const { return symbols_; }
  const Symbol* find(std::string_view ticker) const;

  // Generators: each call advances the market and stores the result in the histories.
  GeneratedAlert next_alert();
  Article next_article();
  PatternRecord next_pattern();

  // Queries over the stored histories, newest first.
  std::vector<AlertRecord> recent_alerts(std::size_t limit) const;
  Page<AlertRecord> symbol_alerts(std::string_view ticker, std::int64_t page, std::int64_t per_page) const;
  std::vector<Article> recent_articles(std::size_t limit) const;
  std::vector<Article> articles_for(const std::vector<std::string>& tickers, std::size_t limit) const;
  Page<Article> symbol_articles(std::string_view ticker, std::int64_t page, std::int64_t per_page) const;
  std::optional<Article> article(std::string_view id) const;
  std::optional<SymbolProfileFacts> profile(std::string_view ticker) const;
  // Bars newest first, or nullopt for an unknown timeframe. The price path runs through every stored alert
  // of the symbol: the bar that holds an alert's time, and the bar whose start is nearest to it, both span
  // the alert's price. Between alerts, and after the last, it moves as a random walk.
  std::optional<std::vector<Candle>> candles(const Symbol& symbol, std::string_view timeframe,
                                             std::size_t limit) const;
  double current_price(const Symbol& symbol) const;

  // Pattern watchlist: add returns false when already present, remove when absent.
  bool watchlist_add(const std::string& ticker);
  bool watchlist_remove(const std::string& ticker);
  std::vector<std::string> watchlist() const;

 private:
  struct SymbolState {
    double price = 0;
    double day_high = 0;
    double day_low = 0;
    double vwap = 0;
    std::int64_t session_volume = 0;
    std::uint32_t hod_breaks = 0;
    std::uint32_t lod_breaks = 0;
    std::optional<std::size_t> latest_article;  // index into articles_ by sequence number
  };

  void build_universe();
  void seed_histories();
  std::size_t pick_symbol_locked();
  GeneratedAlert make_alert_locked(TimePoint at);
  Article make_article_locked(TimePoint at, std::optional<std::size_t> symbol_index, bool breaking);
  PatternRecord make_pattern_locked(TimePoint at);
  void store_alert_locked(const AlertRecord& a);
  void store_article_locked(const Article& a);
  const Article* latest_article_locked(std::size_t symbol_index, TimePoint now) const;

  Options options_;
  TimePoint started_;
  std::vector<Symbol> symbols_;  // fixed after construction

  mutable std::mutex mutex_;
  std::mt19937_64 rng_;
  std::vector<SymbolState> state_;
  std::deque<AlertRecord> alerts_;   // oldest first
  std::deque<Article> articles_;     // oldest first
  std::uint64_t next_alert_id_ = 1;
  std::uint64_t next_article_seq_ = 1;
  std::uint64_t articles_dropped_ = 0;
  std::vector<std::string> watchlist_;
};

}  // namespace quorvane::server
