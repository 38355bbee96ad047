#include "notifications.hpp"

#include <cmath>
#include <cstdio>

namespace quorvane::gui {

AlertNotice make_alert_notice(const core::AlertRow& row) {
  AlertNotice n;
  n.symbol = row.symbol;
  n.title = row.symbol + " \u00b7 " + row.alert_type_display;
  if (std::isfinite(row.price)) {
    char price[64];
    std::snprintf(price, sizeof price, "$%.2f", row.price);
    n.body = price;
  }
  const std::string& line = row.news_headline && !row.news_headline->empty() ? *row.news_headline : row.details;
  if (!line.empty()) {
    if (!n.body.empty()) n.body += '\n';
    n.body += line;
  }
  return n;
}

bool NotificationLimiter::admit(std::string_view symbol, Clock::time_point now) {
  if (any_ && now - last_ < kOverall) return false;
  std::string key(symbol);
  if (auto it = last_by_symbol_.find(key); it != last_by_symbol_.end() && now - it->second < kPerSymbol) {
    return false;
  }
  // Symbols whose pause is over are forgotten: with one notification a second at most, the map holds no more
  // than the last 30 seconds' worth.
  std::erase_if(last_by_symbol_, [&](const auto& entry) { return now - entry.second >= kPerSymbol; });
  last_by_symbol_[std::move(key)] = now;
  any_ = true;
  last_ = now;
  return true;
}

}  // namespace quorvane::gui
