#include "quorvane/types/core.hpp"

#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace quorvane::types {

namespace {

constexpr std::array<std::string_view, 3> kTierNames = {"A", "B", "C"};

using std::chrono::days;

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Writes 0 <= v < 10^count as exactly `count` digits.
char* put_digits(char* p, int v, int count) {
  for (int i = count - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + count;
}

// Two characters for an offset part: the tens and the units of v (offsets stay below 100 hours).
char* put_two(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// The instants that RFC 3339 text can show in UTC: from year 0000 to the end of year 9999.
constexpr UtcTime kFirstInstant{std::chrono::sys_days{std::chrono::year{0} / 1 / 1}};
constexpr UtcTime kEndInstant{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Whole seconds since the epoch (rounded down) and the nanoseconds within that second. Instants of the
// years 1678 to 2261 fit a 64-bit count and take the cheaper path.
struct SplitTime {
  std::int64_t seconds;
  std::int32_t nanos;
};
// Quotient rounded down and the remainder that goes with it (never the product of the quotient, which
// overflows near the ends of the range).
template <typename Int>
SplitTime split_count(Int n) {
  Int secs = n / kNanosPerSecond;
  Int rest = n % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --secs;
  }
  return {static_cast<std::int64_t>(secs), static_cast<std::int32_t>(rest)};
}

SplitTime split(UtcTime t) {
  WideCount n = t.time_since_epoch().count();
  if (n >= std::numeric_limits<std::int64_t>::min() && n <= std::numeric_limits<std::int64_t>::max())
    return split_count(static_cast<std::int64_t>(n));
  return split_count(n);
}

}  // namespace

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string_view to_wire(QualityTier tier) { return kTierNames.at(static_cast<std::size_t>(tier)); }

std::optional<QualityTier> quality_tier_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kTierNames.size(); ++i)
    if (kTierNames[i] == text) return static_cast<QualityTier>(i);
  return std::nullopt;
}

int local_offset_minutes(UtcTime instant) {
  const std::int64_t seconds = split(instant).seconds;
  // Alerts come many to the second, with a few date fields each, so each thread keeps its last answers
  // (one per second, by the second's lowest bits) together with the zone they were given in: the zone's
  // names, offset and daylight flag, which change only when tzset() reads a new zone (localtime_r reads the
  // zone once and never again by itself). A new zone with the same names and offsets but other
  // daylight-saving dates is the one change this cannot see, for the seconds asked last.
  struct Zone {
    const char* standard_name = nullptr;
    const char* daylight_name = nullptr;
    long offset = 0;
    int daylight = 0;
    bool operator==(const Zone&) const = default;
  };
  struct Answer {
    std::int64_t seconds = 0;
    int minutes = 0;
    bool valid = false;
  };
  thread_local Zone zone;
  thread_local std::array<Answer, 8> answers;
  const Zone now{::tzname[0], ::tzname[1], ::timezone, ::daylight};
  Answer& slot = answers[static_cast<std::uint64_t>(seconds) % answers.size()];
  if (now == zone && slot.valid && slot.seconds == seconds) return slot.minutes;
  time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  const int minutes = static_cast<int>(local.tm_gmtoff / 60);
  // The zone as localtime_r left it (its first call in the process reads it).
  const Zone after{::tzname[0], ::tzname[1], ::timezone, ::daylight};
  if (after != zone) {
    answers = {};
    zone = after;
  }
  slot = Answer{seconds, minutes, true};
  return minutes;
}

OffsetDateTime to_local(UtcTime instant) {
  int offset = local_offset_minutes(instant);
  UtcTime local = instant + std::chrono::minutes{offset};
  if (local < kFirstInstant || local >= kEndInstant) offset = 0;
  return OffsetDateTime{instant, offset};
}

std::optional<OffsetDateTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20) return std::nullopt;
  // Fixed positions of the date and time fields; -1 for a non-digit.
  auto digit = [&s](std::size_t pos) { return s[pos] >= '0' && s[pos] <= '9' ? s[pos] - '0' : -1; };
  auto two = [&digit](std::size_t pos) {
    int hi = digit(pos), lo = digit(pos + 1);
    return hi < 0 || lo < 0 ? -1 : hi * 10 + lo;
  };
  int century = two(0), year_in_century = two(2);
  int month = two(5), day = two(8), hour = two(11), minute = two(14), second = two(17);
  if (century < 0 || year_in_century < 0 || s[4] != '-' || month < 0 || s[7] != '-' || day < 0 ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || hour < 0 || s[13] != ':' || minute < 0 ||
      s[16] != ':' || second < 0)
    return std::nullopt;
  int year = century * 100 + year_in_century;
  std::size_t pos = 19;
  std::int64_t fraction_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  // A leap second has no instant of its own in this count (as in Unix time): it is held as the last
  // second of its minute, with its fraction.
  if (second == 60) second = 59;
  std::int64_t utc_seconds =
      static_cast<std::int64_t>(std::chrono::sys_days{ymd}.time_since_epoch().count()) * kSecondsPerDay +
      hour * 3600 + minute * 60 + second - std::int64_t{offset} * 60;
  UtcTime instant{WideNanoseconds{WideCount{utc_seconds} * kNanosPerSecond + fraction_ns}};
  if (instant < kFirstInstant || instant >= kEndInstant) return std::nullopt;
  return OffsetDateTime{instant, offset};
}

std::size_t write_rfc3339(char* out, const OffsetDateTime& value) {
  SplitTime clock = split(value.instant + std::chrono::minutes{value.offset_minutes});
  std::int64_t day_number = floor_div(clock.seconds, kSecondsPerDay);
  std::chrono::year_month_day ymd{std::chrono::sys_days{days{day_number}}};
  auto secs = static_cast<int>(clock.seconds - day_number * kSecondsPerDay);
  int ns = clock.nanos;
  auto year = static_cast<int>(ymd.year());

  char* p = out;
  if (year >= 0 && year <= 9999) {
    p = put_digits(p, year, 4);
  } else {  // not from text: parse_rfc3339 and to_local keep instants within 0000-9999
    p += std::snprintf(p, 16, "%04d", year);
  }
  *p++ = '-';
  p = put_digits(p, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
  *p++ = '-';
  p = put_digits(p, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
  *p++ = 'T';
  p = put_digits(p, secs / 3600, 2);
  *p++ = ':';
  p = put_digits(p, secs / 60 % 60, 2);
  *p++ = ':';
  p = put_digits(p, secs % 60, 2);
  if (ns != 0) {  // 3, 6 or 9 digits: the fewest that are exact
    *p++ = '.';
    if (ns % 1'000'000 == 0)
      p = put_digits(p, ns / 1'000'000, 3);
    else if (ns % 1'000 == 0)
      p = put_digits(p, ns / 1'000, 6);
    else
      p = put_digits(p, ns, 9);
  }
  if (value.offset_minutes == 0) {
    *p++ = 'Z';
  } else {
    int off = value.offset_minutes;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    p = put_two(p, off / 60);
    *p++ = ':';
    p = put_two(p, off % 60);
  }
  return static_cast<std::size_t>(p - out);
}

std::string format_rfc3339(const OffsetDateTime& value) {
  char buf[kRfc3339BufferSize];
  return std::string(buf, write_rfc3339(buf, value));
}

std::string format_rfc3339_utc(UtcTime instant) { return format_rfc3339(OffsetDateTime{instant, 0}); }

}  // namespace quorvane::types
