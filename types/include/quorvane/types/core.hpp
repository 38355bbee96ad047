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

// `text` with the ASCII letters a-z upper-cased and every other byte kept, whatever the process locale
// (locale-aware upper-casing turns "nio" into "NİO" under a Turkish locale): for ticker symbols.
std::string to_upper_ascii(std::string_view text);

// "A", "B" or "C".
std::string_view to_wire(QualityTier tier);
// Exact, case-sensitive match of the wire name; none for any other text.
std::optional<QualityTier> quality_tier_from_wire(std::string_view text);

// Nanoseconds counted in 128 bits: a 64-bit count reaches only the years 1677 to 2262, and dates from year 1
// to 9999 (such as 0001-01-01, a common "no date") must be held exactly.
__extension__ typedef __int128 WideCount;
using WideNanoseconds = std::chrono::duration<WideCount, std::nano>;

// An instant in UTC with nanosecond resolution, from year 0 to 9999 when read from text. Any sys_time of
// a finer or equal unit converts to it implicitly.
using UtcTime = std::chrono::time_point<std::chrono::system_clock, WideNanoseconds>;

// An instant together with the UTC offset (in minutes east of UTC) it is shown in.
struct OffsetDateTime {
  UtcTime instant{};
  int offset_minutes = 0;

  bool operator==(const OffsetDateTime&) const = default;
};

// The machine's local UTC offset, in minutes, at the given instant (local time zone from TZ).
int local_offset_minutes(UtcTime instant);
// The instant paired with the machine's local offset at that instant; paired with offset zero when the
// local time would fall outside the years 0000 to 9999, which RFC 3339 text cannot show.
OffsetDateTime to_local(UtcTime instant);

// Parses an RFC 3339 date-time ("2025-03-04T09:31:05.123-05:00", "...Z"); the offset is required.
// Accepts 't'/' ' as date-time separator and 'z' for UTC; fraction of any length (beyond
// nanoseconds it is truncated). A leap second (second 60) is read as second 59 of the same minute with
// its fraction. Returns none for anything else, also for an instant whose UTC time falls outside the
// years 0000 to 9999.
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
