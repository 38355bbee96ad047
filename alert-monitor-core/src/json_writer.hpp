#pragma once
// A small JSON writer with a fixed key order chosen by the caller.
// Numbers use the shortest text that reads back to the same value (0.35 stays 0.35);
// strings are escaped the way every strict JSON reader expects.

#include <cstdint>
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

// Appends `s` to `out` as a quoted, escaped JSON string.
void append_escaped(std::string& out, std::string_view s);
// Shortest round-trip text of a finite double ("1.0" for integral values, exponent without '+').
std::string format_f64(double v);
// Shortest round-trip text of a finite float.
std::string format_f32(float v);

}  // namespace quorvane::json
