#include "json_writer.hpp"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::json {

namespace {

// Room for the text of any number written here.
constexpr std::size_t kNumberRoom = 64;

// Limits of the quick form below: significant digits that always read back to one value of F (so the
// nearest such decimal is the only one), and the powers of ten that F holds exactly.
template <typename F>
struct QuickLimits;
template <>
struct QuickLimits<double> {
  static constexpr double kMaxScaled = 1e15;  // 15 significant digits
  static constexpr int kMaxFractionDigits = 18;
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                      1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};
};
template <>
struct QuickLimits<float> {
  static constexpr float kMaxScaled = 1e6f;  // 6 significant digits
  static constexpr int kMaxFractionDigits = 9;
  static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f};
};

// The text std::to_chars gives for the common values: a non-integral value with at most 15 (double) or
// 6 (float) significant digits and at least 0.001 in magnitude, written in fixed notation. Writes it to `buf`
// and returns its length, or 0 for any other value (which then takes the general path).
//
// For such a value the shortest decimal that reads back to v has k fraction digits, k the smallest for
// which round(|v| * 10^k) / 10^k == |v| (the product is within a small fraction of the integer, so the
// rounding finds it; the quotient of two exact values is correctly rounded, as reading the text is);
// with this few digits it is the only such decimal, and its fixed notation is never longer than the
// scientific one (that is checked below for values under 1), so std::to_chars writes exactly it.
template <typename F>
std::size_t quick_fixed(char* buf, F v) {
  using L = QuickLimits<F>;
  F a = v < 0 ? -v : v;
  if (!(a >= F(0.001)) || !(a < L::kMaxScaled)) return 0;
  for (int k = 1; k <= L::kMaxFractionDigits; ++k) {
    F scaled = a * L::kPow10[k];
    if (scaled >= L::kMaxScaled) return 0;
    auto m = static_cast<std::uint64_t>(scaled + F(0.5));  // exact: scaled is far below 2^52 (2^23)
    if (static_cast<F>(m) / L::kPow10[k] != a) continue;
    auto pow = static_cast<std::uint64_t>(L::kPow10[k]);
    std::uint64_t int_part = m / pow;
    std::uint64_t fraction = m % pow;
    if (fraction == 0) return 0;  // integral: to_chars may choose "1e+05" over "100000"
    if (int_part == 0) {
      // "0.00ddd" against "d.dde-03": fixed wins ties; significant digits are those of m.
      int digits = 0;
      for (std::uint64_t x = m; x != 0; x /= 10) ++digits;
      if (digits + (digits > 1 ? 1 : 0) + 4 < 2 + k) return 0;
    }
    char* p = buf;
    if (v < 0) *p++ = '-';
    p = std::to_chars(p, p + 24, int_part).ptr;
    *p++ = '.';
    for (int i = k - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    return static_cast<std::size_t>(p + k - buf);
  }
  return 0;
}

// Writes the shortest round-trip text of v at `out` (at most kNumberRoom characters) and returns its end:
// exponents as "1e21" and "1.5e-7" rather than "1e+21" and "1.5e-07", and integral values with ".0".
template <typename F>
char* write_shortest(char* out, F v) {
  if (std::size_t n = quick_fixed(out, v)) return out + n;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  auto put = [&out](std::string_view part) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  };
  auto e = text.find('e');
  if (e == std::string_view::npos) {
    put(text);
    if (text.find('.') == std::string_view::npos) put(".0");
    return out;
  }
  put(text.substr(0, e));
  *out++ = 'e';
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    if (exp[0] == '-') *out++ = '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  put(exp);
  return out;
}

template <typename F>
void append_shortest(std::string& out, F v) {
  char buf[kNumberRoom];
  out.append(buf, write_shortest(buf, v));
}

}  // namespace

std::string format_f64(double v) {
  std::string out;
  append_shortest(out, v);
  return out;
}

std::string format_f32(float v) {
  std::string out;
  append_shortest(out, v);
  return out;
}

namespace {

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Index of the first byte of `s` that needs an escape in a JSON string (a control character, '"' or
// '\\'), or s.size() when there is none. Sixteen bytes at a time with SSE2 (part of every x86-64), eight
// at a time otherwise; a string at least one step long ends with one overlapping step.
//
// In the eight-byte test, the high bit of each byte below 0x20 (0x80 and above never count) or equal to
// the quote or the backslash is marked. Bytes above a marked one may be marked wrongly (a borrow runs
// upwards), never those below it, so the lowest mark is the first such byte.
std::size_t first_to_escape(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i below = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (std::size_t i = 0;; i += 16) {
      if (i + 16 > n) i = n - 16;
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, below), below);  // x <= 0x1F, unsigned
      __m128i hits =
          _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
      if (auto m = static_cast<unsigned>(_mm_movemask_epi8(hits)))
        return i + static_cast<std::size_t>(std::countr_zero(m));
      if (i + 16 == n) return n;
    }
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  auto marks = [](const char* at) {
    std::uint64_t x;
    std::memcpy(&x, at, 8);
    std::uint64_t quote = x ^ (kOnes * '"');
    std::uint64_t backslash = x ^ (kOnes * '\\');
    return (((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) &
           kHigh;
  };
  if (n >= 8) {
    for (std::size_t i = 0;; i += 8) {
      if (i + 8 > n) i = n - 8;
      if (std::uint64_t m = marks(p + i)) return i + static_cast<std::size_t>(std::countr_zero(m)) / 8;
      if (i + 8 == n) return n;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (needs_escape(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

// Writes the escape sequence of a character that needs one (at most six characters); returns its end.
char* write_escape(char* p, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  auto two = [&p](char second) {
    p[0] = '\\';
    p[1] = second;
    return p + 2;
  };
  switch (c) {
    case '"':
      return two('"');
    case '\\':
      return two('\\');
    case '\n':
      return two('n');
    case '\r':
      return two('r');
    case '\t':
      return two('t');
    case '\b':
      return two('b');
    case '\f':
      return two('f');
    default:
      std::memcpy(p, "\\u00", 4);
      p[4] = hex[c >> 4];
      p[5] = hex[c & 0xF];
      return p + 6;
  }
}

// Writes `s` quoted and escaped at p, given the index of its first character that needs an escape (room
// for first + 6 * (s.size() - first) + 2 characters); returns the end.
char* write_escaped(char* p, std::string_view s, std::size_t first) {
  *p++ = '"';
  std::memcpy(p, s.data(), first);
  p += first;
  for (std::size_t i = first; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (needs_escape(c))
      p = write_escape(p, c);
    else
      *p++ = static_cast<char>(c);
  }
  *p++ = '"';
  return p;
}

// The same with room for 6 * s.size() + 2 characters.
char* write_escaped(char* p, std::string_view s) { return write_escaped(p, s, first_to_escape(s)); }

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  const std::size_t first = first_to_escape(s);
  if (first == s.size()) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + first + 6 * (s.size() - first) + 2);
  char* end = write_escaped(out.data() + at, s, first);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(depth_ * static_cast<std::size_t>(indent_), ' ');
}

Writer& Writer::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  ++depth_;
  empty_ = true;
  return *this;
}

Writer& Writer::close(char bracket) {
  bool was_empty = empty_;
  --depth_;
  empty_ = false;  // the container around it, if any, holds it
  if (indent_ > 0 && !was_empty) newline();
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::begin_object() { return open('{'); }

Writer& Writer::end_object() { return close('}'); }

Writer& Writer::begin_array() { return open('['); }

Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view k) {
  before_value();
  append_escaped(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::quoted_key(std::string_view quoted) {
  before_value();
  out_ += quoted;
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::number(double v) {
  if (!std::isfinite(v)) return null();
  before_value();
  append_shortest(out_, v);
  return *this;
}

Writer& Writer::number_f32(float v) {
  if (!std::isfinite(v)) return null();
  before_value();
  append_shortest(out_, v);
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  before_value();
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  before_value();
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

Writer& Writer::opt_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }

Writer& Writer::opt_number(const std::optional<double>& v) { return v ? number(*v) : null(); }

Writer& Writer::string_array(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& i : items) string(i);
  return end_array();
}

CompactWriter::CompactWriter(std::string& buffer) : buffer_(buffer) {
  if (buffer_.size() < 256) buffer_.resize(std::max<std::size_t>(buffer_.capacity(), 256));
  p_ = buffer_.data();
  end_ = p_ + buffer_.size();
}

void CompactWriter::grow(std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(p_ - buffer_.data());
  buffer_.resize(std::max(buffer_.size() * 2, used + n));
  p_ = buffer_.data() + used;
  end_ = buffer_.data() + buffer_.size();
}

CompactWriter& CompactWriter::literal(std::string_view text) {
  room(text.size());
  before_value();
  std::memcpy(p_, text.data(), text.size());
  p_ += text.size();
  return *this;
}

CompactWriter& CompactWriter::key(std::string_view k) {
  room(6 * k.size() + 3);
  before_value();
  p_ = write_escaped(p_, k);
  *p_++ = ':';
  after_key_ = true;
  return *this;
}

CompactWriter& CompactWriter::string(std::string_view s) {
  room(6 * s.size() + 2);
  before_value();
  p_ = write_escaped(p_, s);
  return *this;
}

// Finite values of either width through the shortest text; integers of either sign through to_chars.
template <typename N>
CompactWriter& CompactWriter::arithmetic(N v) {
  if constexpr (std::is_floating_point_v<N>) {
    if (!std::isfinite(v)) return null();
  }
  room(kNumberRoom);
  before_value();
  if constexpr (std::is_floating_point_v<N>)
    p_ = write_shortest(p_, v);
  else
    p_ = std::to_chars(p_, end_, v).ptr;
  return *this;
}

CompactWriter& CompactWriter::number(double v) { return arithmetic(v); }

CompactWriter& CompactWriter::number_f32(float v) { return arithmetic(v); }

CompactWriter& CompactWriter::integer(std::int64_t v) { return arithmetic(v); }

CompactWriter& CompactWriter::uinteger(std::uint64_t v) { return arithmetic(v); }

CompactWriter& CompactWriter::string_array(const std::vector<std::string>& items) {
  begin_array();
  for (const auto& i : items) string(i);
  return end_array();
}

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, 0};
  }
  std::size_t valid = 1;
  while (valid < length && i + valid < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + valid]);
    if (valid == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) break;
    ++valid;
  }
  return {length, valid};
}

bool mend_utf8(std::string& text) {
  if (simdjson::validate_utf8(text.data(), text.size())) return false;
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (const auto [length, valid] = utf8_sequence_at(text, i); length != 0 && valid == length) {
      i += length;
      continue;
    }
    out.append(text, copied, i - copied);
    out += "\xEF\xBF\xBD";
    // One replacement for the lead byte and the continuation bytes that follow it.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    copied = i;
  }
  out.append(text, copied, std::string::npos);
  text.swap(out);
  return true;
}

}  // namespace quorvane::json
