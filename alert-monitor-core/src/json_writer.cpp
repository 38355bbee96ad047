#include "json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quorvane::json {

namespace {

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

// Appends the shortest round-trip text of v: exponents as "1e21" and "1.5e-7" rather than
// "1e+21" and "1.5e-07", and integral values with ".0".
template <typename F>
void append_shortest(std::string& out, F v) {
  char buf[64];
  if (std::size_t n = quick_fixed(buf, v)) {
    out.append(buf, n);
    return;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  auto e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  out += text.substr(0, e);
  out.push_back('e');
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    if (exp[0] == '-') out.push_back('-');
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += exp;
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

// Index of the first byte of `s` that needs an escape in a JSON string (a control character, '"' or
// '\\'), or s.size() when there is none. Eight bytes at a time: each test below is non-zero exactly when
// some byte of the word is below 0x20 (0x80 and above never count) or equals the quote or the backslash.
std::size_t first_to_escape(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = s.data();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + i, 8);
    std::uint64_t quote = x ^ (kOnes * '"');
    std::uint64_t backslash = x ^ (kOnes * '\\');
    std::uint64_t hits =
        ((x - kOnes * 0x20) & ~x) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if ((hits & kHigh) != 0) break;
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return s.size();
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t first = first_to_escape(s);
  out.push_back('"');
  if (first == s.size()) {
    out.append(s);
    out.push_back('"');
    return;
  }
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = first; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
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

}  // namespace quorvane::json
