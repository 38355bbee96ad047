/*
 * Formats microsecond time points as RFC 3339 text and reads the clock in the same unit.
 */
#include "display.hpp"

#include "quorvane/types/core.hpp"

namespace quorvane::server {

std::string rfc3339_utc(TimePoint t) {
  // Going from microseconds to nanoseconds only widens the value, so nothing is lost.
  return types::format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

std::string rfc3339_local(TimePoint t) {
  return types::format_rfc3339(types::to_local(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)));
}

TimePoint now_us() {
  // Whole milliseconds keep the time stamps short.
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::time_point_cast<std::chrono::milliseconds>(Clock::now()));
}

}  // namespace quorvane::server
