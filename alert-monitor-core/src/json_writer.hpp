#pragma once
// A small JSON writer with a fixed key order chosen by the caller.
// Numbers use the shortest text that reads back to the same value (0.35 stays 0.35);
// strings are escaped the way every strict JSON reader expects.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::json {

class Writer {
 public:
  // indent == 0 writes compact text; indent > 0 pretty-prints with that many spaces per level
  // ("key": value, one entry per line, empty containers as [] and {}).
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  // A key already in quotes and followed by its colon ("name":), e.g. FieldTable::quoted_key.
  Writer& quoted_key(std::string_view quoted);

  Writer& string(std::string_view s);
  Writer& number(double v);     // non-finite values are written as null
  Writer& number_f32(float v);  // shortest text of the 32-bit value; non-finite as null
  Writer& integer(std::int64_t v);
  Writer& uinteger(std::uint64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // Inserts already-serialised JSON text as one value.
  Writer& raw(std::string_view json);

  // Optional helpers: absent values are written as null.
  Writer& opt_string(const std::optional<std::string>& s);
  Writer& opt_number(const std::optional<double>& v);
  Writer& string_array(const std::vector<std::string>& items);

 private:
  // The separator before a value or key: nothing after a key, a comma after an earlier element.
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!empty_) out_.push_back(',');
    empty_ = false;
    if (indent_ > 0) newline();
  }
  Writer& open(char bracket);
  Writer& close(char bracket);
  void newline();

  std::string& out_;
  int indent_;
  // Number of open containers, and whether the innermost one has no element yet. (A container that
  // holds an open one is never empty, so nothing about the outer levels needs keeping.)
  std::size_t depth_ = 0;
  bool empty_ = false;
  bool after_key_ = false;
};

// Compact JSON written straight into a buffer's storage. Each value first makes sure the buffer has room
// for its longest form (a string's escaped form is at most six times its length), so writing it is plain
// stores without a length check per character. Same text as Writer with indent 0.
class CompactWriter {
 public:
  // Writes into `buffer` from its start; the buffer's earlier text is overwritten and its size is not
  // meaningful while writing. text() is what has been written.
  explicit CompactWriter(std::string& buffer);

  CompactWriter& begin_object() { return open('{'); }
  CompactWriter& end_object() { return close('}'); }
  CompactWriter& begin_array() { return open('['); }
  CompactWriter& end_array() { return close(']'); }
  CompactWriter& key(std::string_view k);
  // As Writer::quoted_key.
  CompactWriter& quoted_key(std::string_view quoted) {
    literal(quoted);
    after_key_ = true;
    return *this;
  }

  CompactWriter& string(std::string_view s);
  // A string the caller knows holds nothing to escape (a date-time, a name from a fixed list): copied as
  // it stands between quotes.
  CompactWriter& plain_string(std::string_view s) {
    room(s.size() + 2);
    before_value();
    *p_++ = '"';
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    *p_++ = '"';
    return *this;
  }
  CompactWriter& number(double v);
  CompactWriter& number_f32(float v);
  CompactWriter& integer(std::int64_t v);
  CompactWriter& uinteger(std::uint64_t v);
  CompactWriter& boolean(bool v) { return v ? fixed("true") : fixed("false"); }
  CompactWriter& null() { return fixed("null"); }
  CompactWriter& raw(std::string_view json) { return literal(json); }

  CompactWriter& opt_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }
  CompactWriter& opt_number(const std::optional<double>& v) { return v ? number(*v) : null(); }
  CompactWriter& string_array(const std::vector<std::string>& items);

  std::string_view text() const { return {buffer_.data(), static_cast<std::size_t>(p_ - buffer_.data())}; }

 private:
  // Room for n more characters plus a separator.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n + 1) [[unlikely]]
      grow(n + 1);
  }
  void grow(std::size_t n);
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    if (!empty_) *p_++ = ',';
    empty_ = false;
  }
  CompactWriter& open(char bracket) {
    room(1);
    before_value();
    *p_++ = bracket;
    ++depth_;
    empty_ = true;
    return *this;
  }
  CompactWriter& close(char bracket) {
    room(1);
    --depth_;
    empty_ = false;
    *p_++ = bracket;
    return *this;
  }
  CompactWriter& literal(std::string_view text);
  // A string literal (its length known where it is written, without the terminating zero): copied with
  // fixed-size stores.
  template <std::size_t Size>
  CompactWriter& fixed(const char (&text)[Size]) {
    constexpr std::size_t n = Size - 1;
    room(n);
    before_value();
    std::memcpy(p_, text, n);
    p_ += n;
    return *this;
  }
  template <typename N>
  CompactWriter& arithmetic(N v);

  std::string& buffer_;
  char* p_;
  char* end_;
  std::size_t depth_ = 0;
  bool empty_ = false;
  bool after_key_ = false;
};

// Appends `s` to `out` as a quoted, escaped JSON string.
void append_escaped(std::string& out, std::string_view s);
// At `s[i]` (a byte of 0x80 or above): the length of the UTF-8 sequence its lead byte announces (0 for a
// byte that cannot lead one) and how many bytes from `i` are a well-formed start of it (all of them for a
// whole sequence; overlong forms, surrogates and code points above U+10FFFF are not well formed).
struct Utf8Sequence {
  std::size_t length;
  std::size_t valid;
};
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i);
// Replaces each malformed UTF-8 sequence in `text` with U+FFFD (valid text is left as it is); true when it
// had to. The writer copies the bytes of strings as they are, and a consumer of the text that needs it
// valid (a JavaScript string made from it) would otherwise refuse the whole of it.
bool mend_utf8(std::string& text);
// Shortest round-trip text of a finite double ("1.0" for integral values, exponent without '+').
std::string format_f64(double v);
// Shortest round-trip text of a finite float.
std::string format_f32(float v);

}  // namespace quorvane::json
