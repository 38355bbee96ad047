#pragma once
// Desktop notifications of tier A alerts: what a notification says, and how bursts are thinned out.
// The desktop shell shows them (through the GApplication) while the window is not focused.

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>

#include "formatter.hpp"

namespace quorvane::gui {

// Receives the tier A alerts admitted to the list while `desktop_notifications` is on. Called on the
// supervisor's thread; an implementation hands the work to its own thread and returns at once.
class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  virtual void tier_a_alert(const core::AlertRow& row) = 0;
};

// The text of one notification.
struct AlertNotice {
  std::string symbol;
  std::string title;  // "<symbol> · <type>"
  std::string body;   // "$<price>", then the news headline (or the alert's details) on a line of its own
};
AlertNotice make_alert_notice(const core::AlertRow& row);

// At most one notification per symbol per `kPerSymbol` and at most one per `kOverall` in all. A refused
// notification is dropped, not delayed. The caller supplies the time, so that tests need no clock.
class NotificationLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kPerSymbol = std::chrono::seconds(30);
  static constexpr Clock::duration kOverall = std::chrono::seconds(1);

  // True when a notification for `symbol` may be shown at `now` (and counts it as shown).
  bool admit(std::string_view symbol, Clock::time_point now);

 private:
  std::unordered_map<std::string, Clock::time_point> last_by_symbol_;
  bool any_ = false;
  Clock::time_point last_{};
};

}  // namespace quorvane::gui
