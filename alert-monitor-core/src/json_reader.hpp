#pragma once
// Strict JSON reading over simdjson On-Demand.
//
// The decoders built on these helpers share one set of rules: the whole text is exactly one JSON
// value (only white space may follow it), a key given twice in an object is an error, unknown keys
// are skipped (their values are still checked to be valid JSON), integers reject fractions and
// exponents and are range-checked, and a value of the wrong JSON type is an error.
//
// Inside a decoder a failure is thrown as DecodeError; the entry points catch it (and simdjson's
// own errors) and return a Parsed<T> holding the error text.

#include <simdjson.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorvane/types/core.hpp"

namespace quorvane::json {

// Result of a decoder: a value, or the reader's error text.
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;

  bool ok() const { return value.has_value(); }
  explicit operator bool() const { return ok(); }
  static Parsed success(T v) { return Parsed{std::move(v), {}}; }
  static Parsed failure(std::string e) { return Parsed{std::nullopt, std::move(e)}; }
};

class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Value = simdjson::ondemand::value;
using Object = simdjson::ondemand::object;

// Throws DecodeError with `what` (and simdjson's text for `code`) when `code` is an error.
void check(simdjson::error_code code, std::string_view what);

// True (and the value consumed) when `v` is JSON null.
bool is_null(Value& v);

// Typed reads; `key` only names the value in error texts.
std::string read_string(Value v, std::string_view key);
bool read_bool(Value v, std::string_view key);
double read_f64(Value v, std::string_view key);  // any JSON number
float read_f32(Value v, std::string_view key);   // any JSON number, rounded to single precision
std::int64_t read_i64(Value v, std::string_view key);
std::uint64_t read_u64(Value v, std::string_view key);
std::vector<std::string> read_string_array(Value v, std::string_view key);
// An RFC 3339 date-time string with an offset (or "Z").
types::OffsetDateTime read_date_time(Value v, std::string_view key);

// Integer of type Int: an integer literal within Int's range.
template <typename Int>
Int read_int(Value v, std::string_view key) {
  static_assert(std::is_integral_v<Int>);
  if constexpr (std::is_signed_v<Int>) {
    std::int64_t n = read_i64(v, key);
    if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
      throw DecodeError("number out of range for `" + std::string(key) + "`");
    return static_cast<Int>(n);
  } else {
    std::uint64_t n = read_u64(v, key);
    if (n > std::numeric_limits<Int>::max())
      throw DecodeError("number out of range for `" + std::string(key) + "`");
    return static_cast<Int>(n);
  }
}

// Optional values: JSON null gives none.
std::optional<std::string> read_opt_string(Value v, std::string_view key);
std::optional<double> read_opt_f64(Value v, std::string_view key);
std::optional<float> read_opt_f32(Value v, std::string_view key);
template <typename Int>
std::optional<Int> read_opt_int(Value v, std::string_view key) {
  if (is_null(v)) return std::nullopt;
  return read_int<Int>(v, key);
}

// Walks a value without using it, so that malformed JSON inside skipped values is still an error.
void skip_value(Value v);

// Tracks the keys of one object and rejects a repeated one.
class KeySet {
 public:
  // Throws DecodeError when `key` was seen before in this object.
  void add(std::string_view key);

 private:
  std::vector<std::string_view> seen_;
};

// Calls fn(key, value) for every field of the object; fn returns false for a key it does not know,
// whose value is then skipped. A repeated key is an error.
template <typename F>
void for_each_field(Object obj, F&& fn) {
  KeySet keys;
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    check(std::move(field_result).get(field), "object field");
    std::string_view key;
    check(field.unescaped_key().get(key), "object key");
    keys.add(key);
    Value v = field.value();
    if (!fn(key, v)) skip_value(v);
  }
}

// Reads `v` as an object (error naming `key` otherwise).
Object read_object(Value v, std::string_view key);

// For variants without content: "data" absent or null.
void check_no_data(Value* data);

// Error text for a required key that was not given.
[[noreturn]] void missing_field(std::string_view key);

// Reads a tagged union {"type": <name>, "data": <content>}: the two keys in either order, other keys
// skipped, each key at most once, "type" required. fn(type, data) decodes the content; data is null
// when the key is absent. The object is walked twice (first for "type", then for "data"), so that the
// content can be decoded once the variant name is known.
template <typename T, typename F>
T read_tagged(Value root, F&& fn) {
  Object obj = read_object(root, "message");
  std::optional<std::string> type;
  bool has_data = false;
  for_each_field(obj, [&](std::string_view k, Value v) {
    if (k == "type") {
      type = read_string(v, k);
      return true;
    }
    if (k == "data") {
      has_data = true;
      return true;  // decoded in the second walk
    }
    return false;
  });
  if (!type) missing_field("type");
  if (!has_data) return fn(*type, static_cast<Value*>(nullptr));
  bool reset_ok = false;
  check(obj.reset().get(reset_ok), "message");
  std::optional<T> result;
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    check(std::move(field_result).get(field), "object field");
    std::string_view key;
    check(field.unescaped_key().get(key), "object key");
    if (key == "data") result.emplace(fn(*type, &field.value()));
  }
  return std::move(*result);
}

// Parses `text` as exactly one JSON value and hands the document's root to fn(Value), whose result
// is returned. Trailing text other than white space is an error. fn may throw DecodeError.
template <typename T, typename F>
Parsed<T> parse_document(std::string_view text, F&& fn);

namespace detail {
// Thread-local reusable parser (or a fresh one when the thread's parser is busy).
class ParserLease {
 public:
  ParserLease();
  ~ParserLease();
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  simdjson::ondemand::parser& get() { return *parser_; }

 private:
  simdjson::ondemand::parser* parser_;
  std::optional<simdjson::ondemand::parser> own_;
  bool leased_shared_ = false;
};
// Throws DecodeError when the document has text left after its root value.
void check_at_end(simdjson::ondemand::document& doc);
}  // namespace detail

template <typename T, typename F>
Parsed<T> parse_document(std::string_view text, F&& fn) {
  try {
    simdjson::padded_string padded(text);
    detail::ParserLease lease;
    simdjson::ondemand::document doc;
    check(lease.get().iterate(padded).get(doc), "document");
    Value root;
    check(doc.get_value().get(root), "document");
    T result = fn(root);
    detail::check_at_end(doc);
    return Parsed<T>::success(std::move(result));
  } catch (const DecodeError& e) {
    return Parsed<T>::failure(e.what());
  } catch (const simdjson::simdjson_error& e) {
    return Parsed<T>::failure(e.what());
  }
}

}  // namespace quorvane::json
