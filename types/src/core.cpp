#include "quorvane/types/core.hpp"

#include <time.h>

#include <array>
#include <cstdio>

namespace quorvane::types {

namespace {

constexpr std::array<std::string_view, 3> kTierNames = {"A", "B", "C"};

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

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

}  // namespace

std::string_view to_wire(QualityTier tier) { return kTierNames.at(static_cast<std::size_t>(tier)); }

std::optional<QualityTier> quality_tier_from_wire(std::string_view text) {
  for (std::size_t i = 0; i < kTierNames.size(); ++i)
    if (kTierNames[i] == text) return static_cast<QualityTier>(i);
  return std::nullopt;
}

int local_offset_minutes(UtcTime instant) {
  auto secs = std::chrono::floor<seconds>(instant).time_since_epoch().count();
  time_t t = static_cast<time_t>(secs);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff / 60);
}

OffsetDateTime to_local(UtcTime instant) { return OffsetDateTime{instant, local_offset_minutes(instant)}; }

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
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  auto local_clock = std::chrono::sys_days{ymd}.time_since_epoch() + std::chrono::hours{hour} +
                     std::chrono::minutes{minute} + seconds{second};
  UtcTime instant{std::chrono::duration_cast<nanoseconds>(local_clock - std::chrono::minutes{offset}) +
                  nanoseconds{fraction_ns}};
  return OffsetDateTime{instant, offset};
}

std::size_t write_rfc3339(char* out, const OffsetDateTime& value) {
  auto clock = value.instant + std::chrono::minutes{value.offset_minutes};
  auto day_point = std::chrono::floor<days>(clock);
  std::chrono::year_month_day ymd{day_point};
  std::int64_t in_day = (clock - day_point).count();  // nanoseconds
  auto secs = static_cast<int>(in_day / 1'000'000'000);
  auto ns = static_cast<int>(in_day % 1'000'000'000);
  auto year = static_cast<int>(ymd.year());

  char* p = out;
  if (year >= 0 && year <= 9999) {
    p = put_digits(p, year, 4);
  } else {  // outside the range of the nanosecond clock; kept for completeness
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
