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

void append_two(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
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
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return std::nullopt;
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

std::string format_rfc3339(const OffsetDateTime& value) {
  auto clock = value.instant + std::chrono::minutes{value.offset_minutes};
  auto day_point = std::chrono::floor<days>(clock);
  std::chrono::year_month_day ymd{day_point};
  std::int64_t in_day = (clock - day_point).count();  // nanoseconds
  std::int64_t secs = in_day / 1'000'000'000;
  std::int64_t ns = in_day % 1'000'000'000;

  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out = buf;
  if (ns != 0) {
    if (ns % 1'000'000 == 0)
      std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ns / 1'000'000));
    else if (ns % 1'000 == 0)
      std::snprintf(buf, sizeof buf, ".%06d", static_cast<int>(ns / 1'000));
    else
      std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(ns));
    out += buf;
  }
  if (value.offset_minutes == 0) {
    out.push_back('Z');
  } else {
    int off = value.offset_minutes;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    append_two(out, off / 60);
    out.push_back(':');
    append_two(out, off % 60);
  }
  return out;
}

std::string format_rfc3339_utc(UtcTime instant) { return format_rfc3339(OffsetDateTime{instant, 0}); }

}  // namespace quorvane::types
