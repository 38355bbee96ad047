#include "json_writer.hpp"

#include <charconv>
#include <cmath>

namespace quorvane::json {

namespace {

// Appends the shortest round-trip text of v: exponents as "1e21" and "1.5e-7" rather than
// "1e+21" and "1.5e-07", and integral values with ".0".
template <typename F>
void append_shortest(std::string& out, F v) {
  char buf[64];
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

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of characters that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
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
  out_.append(empty_.size() * static_cast<std::size_t>(indent_), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (indent_ > 0) newline();
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(true);
  return *this;
}

Writer& Writer::close(char bracket) {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (indent_ > 0 && !was_empty) newline();
  out_.push_back(bracket);
  return *this;
}

Writer& Writer::end_object() { return close('}'); }

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(true);
  return *this;
}

Writer& Writer::end_array() { return close(']'); }

Writer& Writer::key(std::string_view k) {
  before_value();
  append_escaped(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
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
