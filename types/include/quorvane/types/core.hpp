#pragma once
// Core vocabulary shared by every module: the alert quality tier and the date-time values
// carried by the records (an instant, optionally paired with the UTC offset it is shown in).

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::types {

// Quality tier of an alert; A is the best. Declaration order is the order of the wire names.
enum class QualityTier { A, B, C };

// "A", "B" or "C".
std::string_view to_wire(QualityTier tier);
// Exact, case-sensitive match of the wire name; none for any other text.
std::optional<QualityTier> quality_tier_from_wire(std::string_view text);

// An instant in UTC with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant together with the UTC offset (in minutes east of UTC) it is shown in.
struct OffsetDateTime {
  UtcTime instant{};
  int offset_minutes = 0;

  bool operator==(const OffsetDateTime&) const = default;
};

// The machine's local UTC offset, in minutes, at the given instant (local time zone from TZ).
int local_offset_minutes(UtcTime instant);
// The instant paired with the machine's local offset at that instant.
OffsetDateTime to_local(UtcTime instant);

// Parses an RFC 3339 date-time ("2025-03-04T09:31:05.123-05:00", "...Z"); the offset is required.
// Accepts 't'/' ' as date-time separator and 'z' for UTC; fraction of any length (beyond
// nanoseconds it is truncated). Returns none for anything else.
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);

// RFC 3339 text with 0, 3, 6 or 9 fraction digits (the fewest that are exact) and "Z" for a zero
// offset, otherwise +HH:MM / -HH:MM.
std::string format_rfc3339(const OffsetDateTime& value);
// Same, in UTC with "Z".
std::string format_rfc3339_utc(UtcTime instant);

// Room needed by write_rfc3339.
inline constexpr std::size_t kRfc3339BufferSize = 64;
// Writes the text of format_rfc3339 to `out` (kRfc3339BufferSize chars of room) and returns its length.
std::size_t write_rfc3339(char* out, const OffsetDateTime& value);

}  // namespace quorvane::types
