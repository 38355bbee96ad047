#pragma once
// Time stamps and compact number texts for the synthetic data (the number texts are the monitor's own).

#include <chrono>
#include <string>

#include "formatter.hpp"

namespace quorvane::server {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

using core::format_float;
using core::format_market_cap;
using core::format_volume;

// RFC 3339 in UTC with "Z".
std::string rfc3339_utc(TimePoint t);
// RFC 3339 with the machine's local UTC offset.
std::string rfc3339_local(TimePoint t);

TimePoint now_us();

}  // namespace quorvane::server
